/*
 * Builds small banks in memory, parses them, and checks which preset answers a program request.
 * Rows of P become bank bytes in bank_of, and choose sorts the parsed presets into a list, selects
 * from it and returns the winner's name, so expectations don't depend on list positions. Two tests
 * also look at the list entries themselves, for order, duplicates and the percussion flags, while
 * a table of cases runs through the selection rules for each mode. Nothing is carried from one
 * case to the next, because each builds its own bank.
 */
#include "patch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bank_builder.hpp"
#include "sf3.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace patch = tarvik_soundfont::patch;
namespace tk = tarvik_soundfont::testkit;

namespace {

// One row of a test bank. Keep msb at 127 or below, since bank_of puts the drum mark in bit 7 of
// the same byte.
struct P {
  std::string name;
  std::uint16_t program;
  std::uint8_t msb;
  std::uint8_t lsb;
  bool drum = false;
};

// A bank holding exactly these presets (each with one zone on one shared sample).
sf3::SoundFont bank_of(const std::vector<P>& presets) {
  auto b = tk::simple_bank(presets.size(), 4);
  for (std::size_t i = 0; i < presets.size(); ++i) {
    b.presets[i].name = presets[i].name;
    b.presets[i].preset = presets[i].program;
    // The low byte holds the MSB with the drum mark in bit 7, and the high byte holds the LSB. MSB
    // 3 with LSB 9 gives 0x0903, and a drum preset at 0/0 gives 0x0080.
    b.presets[i].bank =
        static_cast<std::uint16_t>(presets[i].msb | (presets[i].drum ? 0x80 : 0) | (presets[i].lsb << 8));
  }
  auto bank = sf3::parse(b.build());
  if (!bank) throw std::runtime_error(bank.error().message());
  return std::move(*bank);
}

// The chosen preset's name, or "none".
std::string choose(const sf3::SoundFont& bank, std::uint8_t gm_drum, std::uint8_t program, std::uint8_t msb,
                   std::uint8_t lsb, std::uint8_t mode) {
  const auto list = patch::build_preset_list(bank);
  // The index returned refers to the sorted list, not to the bank's own preset order, so it must
  // be looked up in the same list.
  const auto i = patch::select_patch(list, patch::pack_request(gm_drum, program, msb, lsb), mode);
  return i ? list[*i].name : "none";
}

// The rows are deliberately out of order. Melodic entries come first, by program, then MSB, then
// LSB, which puts "Piano lsb" (0/2) before "Piano b1" (1/0). Drum 8 follows Organ although program
// 8 is below 16.
TEST(Patch, ListIsSortedAndDeduplicated) {
  const auto bank = bank_of({{"Drum 8", 8, 0, 0, true},
                             {"Piano b1", 0, 1, 0},
                             {"Organ", 16, 0, 0},
                             {"Piano", 0, 0, 0},
                             {"Piano again", 0, 0, 0},
                             {"Drum 8 again", 8, 5, 0, true},
                             {"Piano lsb", 0, 0, 2}});
  const auto list = patch::build_preset_list(bank);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Piano", "Piano lsb", "Piano b1", "Organ", "Drum 8"}));
  // preset_index keeps the position in the bank: "Piano" was row 3, and the equal row 4 was
  // dropped, so the first of two duplicates wins.
  EXPECT_EQ(list[0].preset_index, 3u);
  EXPECT_EQ(list[4].drum_bit, 1);
  EXPECT_EQ(list[4].is_drum, 1);
  EXPECT_EQ(list[1].bank_lsb, 2);
  // The dropped duplicate is never selected.
  EXPECT_EQ(choose(bank, 0, 0, 0, 0, 2), "Piano");
  // The two drum rows differ in MSB (0 and 5) yet count as duplicates, so a drum request with MSB
  // 5 still gets the first.
  EXPECT_EQ(choose(bank, 1, 8, 5, 0, 2), "Drum 8");
}

struct SelectCase {
  const char* what;
  std::vector<P> presets;
  std::uint8_t gm_drum, program, msb, lsb, mode;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SelectCase. Without it, failures would print the struct as raw bytes.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.what; }

class PatchSelection : public testing::TestWithParam<SelectCase> {};

TEST_P(PatchSelection, Chooses) {
  const SelectCase& c = GetParam();
  EXPECT_EQ(choose(bank_of(c.presets), c.gm_drum, c.program, c.msb, c.lsb, c.mode), c.expected) << c.what;
}

// This and kXg must stay above kSelectCases, which copies them during dynamic initialisation, and
// that runs in order of definition within a file.
const std::vector<P> kGm = {{"Piano", 0, 0, 0},          {"EP", 5, 0, 0},
                            {"EP b8", 5, 8, 0},          {"Strings", 48, 0, 0},
                            {"Standard", 0, 0, 0, true}, {"Room", 8, 0, 0, true}};
const std::vector<P> kXg = {{"Piano", 0, 0, 0},
                            {"XG Kit", 0, 127, 0},
                            {"XG Kit 25", 25, 127, 0},
                            {"SFX", 0, 126, 0},
                            {"XG Kit 8", 8, 120, 0}};

// After the presets, the numbers are gm_drum, program, msb, lsb and mode. In the max(LSB, MSB)
// case the request 9/1 matches no MSB, so its larger half, 9, is compared with the larger half of
// each preset, and 3/9 wins. Where two presets share the MSB in mode 2, the sorted order decides:
// 9/0 is taken although 9/3 was listed first.
const SelectCase kSelectCases[] = {
    {"drum: only percussion preset is program 8",
     {{"Piano", 0, 0, 0}, {"Kit 8", 8, 0, 0, true}},
     1,
     0,
     0,
     0,
     2,
     "Kit 8"},
    {"drum: marked drum with the program", kGm, 1, 8, 0, 0, 2, "Room"},
    {"drum: program missing, first marked drum", kGm, 1, 40, 0, 0, 0, "Standard"},
    {"drum: no drums at all, entry 0", {{"Organ", 16, 0, 0}, {"Piano", 0, 3, 0}}, 1, 0, 0, 0, 2, "Piano"},
    {"melodic: exact", kGm, 0, 5, 8, 0, 2, "EP b8"},
    {"melodic: bank 8 missing falls back to bank 0",
     {{"Piano", 0, 0, 0}, {"EP", 5, 0, 0}},
     0,
     5,
     8,
     0,
     2,
     "EP"},
    {"melodic: MSB match before max(LSB, MSB)",
     {{"EP 0/0", 5, 0, 0}, {"EP 8/0", 5, 8, 0}},
     0,
     5,
     0,
     8,
     2,
     "EP 0/0"},
    {"melodic: max(LSB, MSB) rule", {{"EP 0/0", 5, 0, 0}, {"EP 3/9", 5, 3, 9}}, 0, 5, 9, 1, 2, "EP 3/9"},
    {"melodic: missing program, entry 0", kGm, 0, 100, 0, 0, 2, "Piano"},
    {"melodic: is_drum presets are no candidates",
     {{"Piano", 0, 0, 0}, {"Kit 5", 5, 0, 0, true}},
     0,
     5,
     0,
     0,
     2,
     "Piano"},
    {"mode 3: LSB 64, first candidate even when another has MSB 64",
     {{"EP 64/0", 5, 64, 0}, {"EP 0/1", 5, 0, 1}},
     0,
     5,
     0,
     64,
     3,
     "EP 0/1"},
    {"mode 2: LSB 64 goes on to max(LSB, MSB)",
     {{"EP 64/0", 5, 64, 0}, {"EP 0/1", 5, 0, 1}},
     0,
     5,
     3,
     64,
     2,
     "EP 64/0"},
    {"mode 3: LSB match", {{"EP 0/0", 5, 0, 0}, {"EP 0/3", 5, 0, 3}}, 0, 5, 9, 3, 3, "EP 0/3"},
    {"mode 2: first MSB match, LSB ignored",
     {{"EP 0/0", 5, 0, 0}, {"EP 9/3", 5, 9, 3}, {"EP 9/0", 5, 9, 0}},
     0,
     5,
     9,
     5,
     2,
     "EP 9/0"},
    {"mode 3: exact MSB 127 preset that is no XG drum: XG search",
     {{"Piano", 0, 0, 0}, {"Odd", 100, 127, 0}, {"Kit", 0, 127, 0}},
     0,
     0,
     127,
     0,
     3,
     "Piano"},
    {"mode 3: drum request becomes XG MSB 127", kXg, 1, 25, 0, 0, 3, "XG Kit 25"},
    {"mode 1: drum request becomes MSB 120, program found as XG drum", kXg, 1, 8, 0, 0, 1, "XG Kit 8"},
    {"mode 3: XG search, program missing, first XG drum", kXg, 1, 60, 0, 0, 3, "XG Kit"},
    {"mode 2: XG MSB 127 melodic request is exact", kXg, 0, 25, 127, 0, 2, "XG Kit 25"},
    {"mode 2: drum request in an XG bank takes is_drum", kXg, 1, 25, 0, 0, 2, "XG Kit 25"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PatchSelection, testing::ValuesIn(kSelectCases));

TEST(Patch, XgFlagDecidesPercussion) {
  // MSB 127 presets of XG programs make an XG bank: the preset counts as percussion.
  const auto xg = bank_of({{"Piano", 0, 0, 0}, {"Kit", 0, 127, 0}});
  ASSERT_TRUE(xg.xg_bank);
  auto list = patch::build_preset_list(xg);
  // is_drum is set here without the drum bit: in an XG bank, MSB 127 is enough.
  EXPECT_EQ(list[1].is_drum, 1);
  EXPECT_EQ(list[1].drum_bit, 0);
  EXPECT_EQ(choose(xg, 1, 0, 0, 0, 2), "Kit");
  // With a non-XG program at MSB 127 the flag is off and the same preset is melodic.
  const auto plain = bank_of({{"Piano", 0, 0, 0}, {"Kit", 0, 127, 0}, {"Odd", 100, 127, 0}});
  ASSERT_FALSE(plain.xg_bank);
  list = patch::build_preset_list(plain);
  EXPECT_EQ(list[1].is_drum, 0);
  // With no percussion left, the drum request falls back to entry 0, while an explicit melodic
  // request for MSB 127 still reaches the kit.
  EXPECT_EQ(choose(plain, 1, 0, 0, 0, 2), "Piano");
  EXPECT_EQ(choose(plain, 0, 0, 127, 0, 2), "Kit");
}

}  // namespace
