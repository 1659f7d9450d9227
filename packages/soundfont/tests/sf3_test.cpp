/*
 * Checks the SoundFont parser on small banks built in memory. A table of damaged banks, each made
 * by altering a valid two-preset layout, pins the exact refusal message, and its last entries
 * carry two faults to fix which one is reported first. Every entry is parsed with and without the
 * flag that skips sample data, and both must refuse alike. The remaining tests read accepted banks
 * back: the decoded model, the rules for repeated and padded chunks, zone contents and owners, the
 * XG flag, and the chunk and text helpers.
 */
#include "sf3.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "bank_builder.hpp"
#include "patch.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace tk = tarvik_soundfont::testkit;
using tk::Bytes;

namespace {

// Overwrites four bytes in place in host byte order, which matches the file's little-endian fields
// on a little-endian machine. There is no bounds check, so at + 4 must not exceed the size.
void set_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Offset of the first occurrence of a 4-byte id.
std::size_t find_id(const Bytes& b, std::string_view id) {
  // Written as i + 4 <= size because size - 4 would wrap around for a buffer shorter than four
  // bytes. The search looks at raw bytes, so an id that happened to occur inside chunk data would
  // match too.
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    if (std::memcmp(b.data() + i, id.data(), 4) == 0) return i;
  }
  throw std::runtime_error("id not found");
}

// The starting point for most cases: two presets, two instruments and two samples of 16 frames
// each. It parses without error, so a refusal comes from what the case changed.
tk::BankLayout base() { return tk::simple_bank(2, 16); }

// Success becomes "ok", so a damaged bank that is wrongly accepted shows up as a plain string
// mismatch.
std::string outcome(const Bytes& bytes) {
  auto r = sf3::parse(bytes);
  return r ? std::string("ok") : r.error().message();
}

// One damaged bank and the message it must produce. The bank is built by a function so that the
// work happens inside the running test, and name also becomes part of the test's name, so it must
// be unique and made of letters, digits and underscores.
struct ErrorCase {
  const char* name;
  std::function<Bytes()> make;
  const char* expected;
};

// Swaps the whole body of one record chunk for raw bytes. The alignment cases use it with sizes
// that are not a multiple of the record: 39 bytes is one 38-byte phdr record plus one byte. The
// messages name the record kind, so ibag reports PBAG, igen PGEN and imod PMOD.
Bytes with_record(const std::string& id, Bytes data) {
  auto b = base();
  b.replace[id] = std::move(data);
  return b.build();
}

Bytes without(const std::string& id) {
  auto b = base();
  b.omit.insert(id);
  return b.build();
}

// Apart from the pairs at the end, each entry aims at a single rule; where a later check could
// also fail, the expected message shows which one comes first.
const ErrorCase kErrorCases[] = {
    {"eleven_bytes", [] { return Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 's', 'f', 'b'}; },
     "Unsupported(\"not RIFF sfbk\")"},
    {"not_riff",
     [] {
       auto b = base().build();
       b[3] = 'X';
       return b;
     },
     "Unsupported(\"not RIFF sfbk\")"},
    {"not_sfbk",
     [] {
       auto b = base().build();
       b[11] = 'x';
       return b;
     },
     "Unsupported(\"not RIFF sfbk\")"},
    {"riff_size_3",
     [] {
       auto b = base().build();
       // The size has to cover at least the four bytes of "sfbk", so 3 is too small whatever
       // follows.
       set_u32(b, 4, 3);
       return b;
     },
     "Truncated(\"RIFF\")"},
    {"riff_size_past_end",
     [] {
       auto b = base().build();
       // The largest valid value is the buffer size minus 8, so this claims exactly one byte too
       // many.
       set_u32(b, 4, static_cast<std::uint32_t>(b.size() - 7));
       return b;
     },
     "Truncated(\"RIFF\")"},
    {"riff_size_near_2_32",
     [] {
       auto b = base().build();
       // Adding the 8 header bytes in 32 bits would wrap to 4 and look like a tiny file, so the
       // end must be computed in a wider type or compared by subtraction.
       set_u32(b, 4, 0xFFFFFFFCU);
       return b;
     },
     "Truncated(\"RIFF\")"},
    {"chunk_header_short",
     [] {
       auto b = base().build();
       b.insert(b.end(), 5, 0);
       // The RIFF size has to grow with the five extra bytes. Bytes beyond it are ignored, so
       // without this line the short chunk header would never be seen.
       set_u32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
       return b;
     },
     "Truncated(\"chunk header\")"},
    {"chunk_data_past_range",
     [] {
       auto b = base().build();
       set_u32(b, find_id(b, "LIST") + 4, 0x7FFFFFF0U);
       return b;
     },
     "Truncated(\"chunk data\")"},
    {"chunk_size_2_32_minus_1",
     [] {
       auto b = base().build();
       // The size is odd, so adding its pad byte in 32 bits would wrap to 0 and the chunk would
       // seem to fit.
       set_u32(b, find_id(b, "LIST") + 4, 0xFFFFFFFFU);
       return b;
     },
     "Truncated(\"chunk data\")"},
    {"odd_last_chunk_without_pad",
     [] {
       auto b = base();
       // Neither the three-byte chunk nor the pdta list that ends with it gets a pad byte. An odd
       // chunk needs its pad even when it is the last one.
       return tk::riff({b.sdta(), tk::list("pdta",
                                           {tk::chunk("phdr", b.record_chunk("phdr")),
                                            tk::chunk("xxxx", Bytes(3, 0), false)},
                                           false)});
     },
     "Truncated(\"chunk data\")"},
    {"top_level_not_list",
     [] {
       auto b = base();
       b.before.push_back(tk::chunk("junk", Bytes(4, 0)));
       return b.build();
     },
     "Unsupported(\"top-level chunk\")"},
    {"list_size_3",
     [] {
       auto b = base();
       // Three bytes cannot hold the four-byte list type, so this is treated like a top-level
       // chunk that is no list.
       b.before.push_back(tk::chunk("LIST", Bytes{'I', 'N', 'F'}));
       return b.build();
     },
     "Unsupported(\"top-level chunk\")"},
    {"damaged_info",
     [] {
       auto b = base();
       // The inner chunk claims 9 bytes and has 1. INFO carries nothing the model tests look at,
       // but its chunk structure must still be sound.
       b.before.push_back(tk::list("INFO", {Bytes{'i', 'f', 'i', 'l', 9, 0, 0, 0, 1}}));
       return b.build();
     },
     "Truncated(\"chunk data\")"},
    {"missing_smpl",
     [] {
       auto b = base();
       return tk::riff({tk::list("sdta", {tk::chunk("sm24", Bytes(4, 0))}), b.pdta()});
     },
     "Invalid(\"missing sdta/smpl\")"},
    {"smpl_outside_sdta",
     [] {
       auto b = base();
       // The sample data is there, but in the wrong list, and only a smpl inside sdta counts.
       return tk::riff({tk::list("INFO", {tk::chunk("smpl", b.smpl)}), b.pdta()});
     },
     "Invalid(\"missing sdta/smpl\")"},
    {"missing_phdr", [] { return without("phdr"); }, "Invalid(\"missing phdr\")"},
    {"missing_inst", [] { return without("inst"); }, "Invalid(\"missing inst\")"},
    {"missing_pbag", [] { return without("pbag"); }, "Invalid(\"missing pbag\")"},
    {"missing_ibag", [] { return without("ibag"); }, "Invalid(\"missing ibag\")"},
    {"missing_pgen", [] { return without("pgen"); }, "Invalid(\"missing pgen\")"},
    {"missing_igen", [] { return without("igen"); }, "Invalid(\"missing igen\")"},
    {"missing_pmod", [] { return without("pmod"); }, "Invalid(\"missing pmod\")"},
    {"missing_imod", [] { return without("imod"); }, "Invalid(\"missing imod\")"},
    {"missing_shdr", [] { return without("shdr"); }, "Invalid(\"missing shdr\")"},
    {"phdr_39_bytes", [] { return with_record("phdr", Bytes(39, 0)); }, "Invalid(\"PHDR alignment\")"},
    {"inst_23_bytes", [] { return with_record("inst", Bytes(23, 0)); }, "Invalid(\"INST alignment\")"},
    {"pbag_5_bytes", [] { return with_record("pbag", Bytes(5, 0)); }, "Invalid(\"PBAG alignment\")"},
    {"ibag_6_bytes", [] { return with_record("ibag", Bytes(6, 0)); }, "Invalid(\"PBAG alignment\")"},
    {"pgen_6_bytes", [] { return with_record("pgen", Bytes(6, 0)); }, "Invalid(\"PGEN alignment\")"},
    {"igen_2_bytes", [] { return with_record("igen", Bytes(2, 0)); }, "Invalid(\"PGEN alignment\")"},
    {"pmod_9_bytes", [] { return with_record("pmod", Bytes(9, 0)); }, "Invalid(\"PMOD alignment\")"},
    {"imod_11_bytes", [] { return with_record("imod", Bytes(11, 0)); }, "Invalid(\"PMOD alignment\")"},
    {"shdr_47_bytes", [] { return with_record("shdr", Bytes(47, 0)); }, "Invalid(\"SHDR alignment\")"},
    {"bag_generators_descend",
     [] {
       auto b = base();
       // The next bag starts at generator 1, so bag 0 would run from 2 down to 1.
       b.preset_bags[0].generator = 2;
       return b.build();
     },
     "Invalid(\"bag index\")"},
    {"bag_past_generators",
     [] {
       auto b = base();
       b.terminals = true;
       // The index lies beyond the end of the instrument generators.
       b.instrument_bags[1].generator = 9;
       return b.build();
     },
     "Invalid(\"bag index\")"},
    {"bag_modulators_descend",
     [] {
       auto b = base();
       b.preset_bags[0].modulator = 1;
       return b.build();
     },
     "Invalid(\"bag index\")"},
    {"preset_name_latin1",
     [] {
       auto b = base();
       // A lone 0xF6 is a letter in Latin-1 but not valid UTF-8.
       b.presets[0].name = "Pian\xf6";
       return b.build();
     },
     "Invalid(\"text\")"},
    {"instrument_name_overlong",
     [] {
       auto b = base();
       // C0 80 is an overlong, two-byte form of U+0000, which UTF-8 forbids.
       b.instruments[1].name = "A\xc0\x80";
       return b.build();
     },
     "Invalid(\"text\")"},
    {"sample_name_surrogate",
     [] {
       auto b = base();
       // These three bytes would encode U+D800, a surrogate, which is not allowed in UTF-8.
       b.samples[0].name = "\xed\xa0\x80";
       return b.build();
     },
     "Invalid(\"text\")"},
    {"compressed_not_oggs",
     [] {
       auto b = base();
       // 0x11 is the compressed flag 0x10 with the mono type 1. The data at the sample's start is
       // ordinary PCM, so the OggS marker is missing.
       b.samples[1].type = 0x11;
       return b.build();
     },
     "Invalid(\"compressed sample is not OggS\")"},
    {"compressed_start_past_smpl",
     [] {
       auto b = base();
       b.samples[1].type = 0x11;
       // The range also descends, since the end is 0, but the marker check runs first and must
       // cope with a start far beyond the data.
       b.samples[1].start = 0xFFFFFFF0U;
       b.samples[1].end = 0;
       return b.build();
     },
     "Invalid(\"compressed sample is not OggS\")"},
    {"compressed_descending",
     [] {
       auto b = base();
       // Puts the marker at byte 8, where the sample will start, so that the marker check passes
       // and the range check is reached. Compressed samples are addressed in bytes, not frames.
       b.smpl[8] = 'O', b.smpl[9] = 'g', b.smpl[10] = 'g', b.smpl[11] = 'S';
       b.samples[1].type = 0x11;
       b.samples[1].start = 8;
       b.samples[1].end = 4;
       return b.build();
     },
     "Invalid(\"descending sample range\")"},
    {"compressed_past_smpl",
     [] {
       auto b = base();
       b.smpl[8] = 'O', b.smpl[9] = 'g', b.smpl[10] = 'g', b.smpl[11] = 'S';
       b.samples[1].type = 0x11;
       b.samples[1].start = 8;
       // One byte past the end of the data.
       b.samples[1].end = static_cast<std::uint32_t>(b.smpl.size() + 1);
       return b.build();
     },
     "Invalid(\"sample byte range\")"},
    {"pcm_descending",
     [] {
       auto b = base();
       b.samples[0].start = 10;
       b.samples[0].end = 9;
       return b.build();
     },
     "Invalid(\"descending sample range\")"},
    {"pcm_past_smpl",
     [] {
       auto b = base();
       // PCM positions count 16-bit frames, so half the byte size is the last valid end and this
       // is one frame more.
       b.samples[1].end = static_cast<std::uint32_t>(b.smpl.size() / 2 + 1);
       return b.build();
     },
     "Invalid(\"sample frame range\")"},
    // 2 x end = 2^32 wraps to 0 in 32 bits; it must still be refused.
    {"pcm_end_2_31",
     [] {
       auto b = base();
       b.samples[1].end = 0x80000000U;
       return b.build();
     },
     "Invalid(\"sample frame range\")"},
    {"key_range_descending",
     [] {
       auto b = base();
       // The low byte is the lower bound: 0x3C48 means keys 72 to 60. The generator is inserted as
       // the second one, so bag 1 is moved on to 2 to keep it inside bag 0.
       b.preset_generators.insert(b.preset_generators.begin() + 1, {43, 0x3C48});
       b.preset_bags[1].generator = 2;
       return b.build();
     },
     "Invalid(\"descending range\")"},
    {"instrument_vel_range_descending",
     [] {
       auto b = base();
       // Velocity 1 to 0. It goes in front of the sample generator, and the next bag starts one
       // later to make room.
       b.instrument_generators.insert(b.instrument_generators.begin(), {44, 0x0001});
       b.instrument_bags[1].generator = 2;
       return b.build();
     },
     "Invalid(\"descending range\")"},
    // First failure wins, in step order.
    {"smpl_before_phdr",
     [] {
       auto b = base();
       b.omit.insert("phdr");
       // Both the smpl and the phdr are absent, and the sample data is checked for first.
       return tk::riff({tk::list("sdta", {}), b.pdta()});
     },
     "Invalid(\"missing sdta/smpl\")"},
    {"phdr_text_before_inst",
     [] {
       auto b = base();
       // Preset names are decoded before the inst chunk is looked at, so the bad byte wins over
       // the 23-byte inst.
       b.presets[0].name = "\xff";
       b.replace["inst"] = Bytes(23, 0);
       return b.build();
     },
     "Invalid(\"text\")"},
    {"pbag_before_ibag",
     [] {
       auto b = base();
       b.omit.insert("pbag");
       b.replace["ibag"] = Bytes(3, 0);
       return b.build();
     },
     "Invalid(\"missing pbag\")"},
    {"bags_before_samples",
     [] {
       auto b = base();
       b.preset_bags[0].generator = 2;
       b.samples[0].end = 0x80000000U;
       return b.build();
     },
     "Invalid(\"bag index\")"},
    {"samples_before_zones",
     [] {
       auto b = base();
       // Keys 2 to 1 would be refused as a descending range, but zones are only read once the
       // samples have passed.
       b.preset_generators[0] = {43, 0x0102};
       b.samples[0].end = 0x80000000U;
       return b.build();
     },
     "Invalid(\"sample frame range\")"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Sf3Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(Sf3Errors, FirstFailureInStepOrder) {
  const Bytes bytes = GetParam().make();
  EXPECT_EQ(outcome(bytes), GetParam().expected);
  // The skip flag changes nothing about refusals.
  auto skipped = sf3::parse_with(bytes, true);
  // Stops here if the bank was accepted, since error() may only be read when there is no value.
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().message(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Builder, Sf3Errors, testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sf3, SimpleBankModel) {
  auto b = base();
  // An original pitch of 255 must come back as 60, while the correction is kept as given.
  b.samples[0].pitch = 255;
  b.samples[0].correction = -50;
  b.presets[1].bank = 0x0380 | 5;  // LSB 3, drum bit, MSB 5
  auto bank = sf3::parse(b.build());
  ASSERT_TRUE(bank) << bank.error().message();
  ASSERT_EQ(bank->presets.size(), 2u);
  EXPECT_EQ(bank->presets[1].name, "Preset 1");
  EXPECT_EQ(bank->presets[1].preset, 1);
  // The bank word is 0x0385: the low seven bits give 5, bit 0x80 is the drum flag and the high
  // byte gives 3.
  EXPECT_EQ(bank->bank_msb[1], 5);
  EXPECT_EQ(bank->bank_lsb[1], 3);
  EXPECT_EQ(bank->drum_bit[1], 1);
  EXPECT_EQ(bank->drum_bit[0], 0);
  EXPECT_EQ(bank->instruments.size(), 2u);
  EXPECT_EQ(bank->preset_bags.size(), 3u);  // terminal included
  // Two real generators and the terminal record. The modulator list holds its terminal record
  // alone.
  EXPECT_EQ(bank->preset_generators.size(), 3u);
  EXPECT_EQ(bank->preset_modulators.size(), 1u);
  EXPECT_EQ(bank->preset_bags[1].generator_start, 1);
  EXPECT_EQ(bank->preset_bags[1].generator_end, 2);
  EXPECT_EQ(bank->preset_bags[2].generator_end, 3);  // the last bag takes the record count
  ASSERT_EQ(bank->samples.size(), 2u);
  EXPECT_EQ(bank->samples[0].original_pitch, 60);
  EXPECT_EQ(bank->samples[0].pitch_correction, -50);
  // Sample 0 takes 16 frames and a gap of 46 follows, so sample 1 starts at 62 and ends at 78.
  EXPECT_EQ(bank->samples[1].start, 62u);
  EXPECT_EQ(bank->samples[1].end, 78u);
  EXPECT_FALSE(bank->samples[1].compressed);
  // Three bags give two zones, because the terminal bag makes none.
  ASSERT_EQ(bank->preset_zones.size(), 2u);
  EXPECT_EQ(bank->preset_zones[1].instrument, 1);
  EXPECT_FALSE(bank->preset_zones[1].key_range);
  EXPECT_EQ(bank->preset_zone_owners, (std::vector<std::uint16_t>{0, 1}));
  ASSERT_EQ(bank->instrument_zones.size(), 2u);
  EXPECT_EQ(bank->instrument_zones[1].sample, 1u);
  EXPECT_EQ(bank->sample_data, b.smpl);
  EXPECT_FALSE(bank->xg_bank);

  auto skipped = sf3::parse_with(b.build(), true);
  ASSERT_TRUE(skipped);
  // Skipping drops only the sample bytes. Headers and zones are still built in full.
  EXPECT_TRUE(skipped->sample_data.empty());
  EXPECT_EQ(skipped->samples.size(), bank->samples.size());
  EXPECT_EQ(skipped->preset_zones.size(), bank->preset_zones.size());
}

TEST(Sf3, ChunkLayoutRules) {
  // An odd smpl with its pad byte, bytes after the RIFF size, an INFO list: all accepted.
  auto b = base();
  b.smpl.push_back(0x7F);
  Bytes bytes = b.build();
  // These three bytes lie outside the RIFF size, so they are ignored rather than read as a broken
  // chunk header.
  bytes.insert(bytes.end(), {1, 2, 3});
  auto bank = sf3::parse(bytes);
  ASSERT_TRUE(bank) << bank.error().message();
  // An odd size shows that the pad byte is not taken as sample data.
  EXPECT_EQ(bank->sample_data.size() % 2, 1u);

  // Several pdta lists: the first occurrence of a record chunk counts; the last smpl counts.
  auto other = tk::simple_bank(5, 8);
  other.presets[0].name = "Later";
  // The sample headers come from the first pdta, where sample 1 ends at frame 78, or byte 156. The
  // first smpl has just 8 bytes, so the bank is accepted only if ranges are checked against the
  // last one.
  const Bytes two = tk::riff({tk::list("sdta", {tk::chunk("smpl", Bytes(8, 1))}), b.pdta(),
                              tk::list("sdta", {tk::chunk("smpl", other.smpl)}), other.pdta()});
  auto merged = sf3::parse(two);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->presets.size(), 2u);
  EXPECT_EQ(merged->presets[0].name, "Preset 0");
  EXPECT_EQ(merged->sample_data, other.smpl);

  // A phdr of exactly one (terminal) record: no presets and no error.
  auto empty = base();
  empty.replace["phdr"] = Bytes(38, 0);
  auto none = sf3::parse(empty.build());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->presets.empty());
  const auto list = tarvik_soundfont::patch::build_preset_list(*none);
  EXPECT_TRUE(list.empty());
  // Selection on an empty list must return nothing, in mode 2 here and in mode 3 below.
  EXPECT_FALSE(tarvik_soundfont::patch::select_patch(list, 0x00000100U, 2));
  EXPECT_FALSE(tarvik_soundfont::patch::select_patch(list, 0x00000001U, 3));

  // A name of 20 bytes without a zero is kept whole, untrimmed.
  auto names = base();
  // Exactly 20 bytes, which fills the field and leaves no room for a closing zero. The spaces at
  // both ends must survive.
  names.presets[0].name = " Twenty byte name   ";
  names.instruments[0].name = "\xc3\xa9t\xc3\xa9 ";
  auto named = sf3::parse(names.build());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->presets[0].name, " Twenty byte name   ");
  EXPECT_EQ(named->instruments[0].name, "\xc3\xa9t\xc3\xa9 ");
}

// Shows how bags become zones and which preset owns each. Preset 1 starts at bag 0, preset 2 at
// bag 1 and preset 0 at bag 2. Bag 0 therefore belongs to preset 1 and bag 1 to preset 2. Bag 2
// also goes to preset 2, although preset 0 starts there, because the higher number wins.
TEST(Sf3, ZoneGeneratorsAndOwners) {
  auto b = base();
  // Preset bag 0: two instrument generators (the last counts), a key range given twice.
  b.preset_generators = {{43, 0x3000}, {41, 1}, {43, 0x4830}, {44, 0x7F40}, {41, 0},  // bag 0
                         {41, 1}};                                                    // bag 1
  // The starts are 0, 5 and 5, so bag 0 holds the first five generators, bag 1 is empty and bag 2
  // holds the sixth. The builder adds the terminal bag that closes bag 2.
  b.preset_bags = {{0, 0}, {5, 0}, {5, 0}};
  // Headers out of bag order: preset 0 starts at bag 2, preset 1 at bag 0, preset 2 at bag 1.
  b.presets = {{"Late", 0, 0, 2}, {"Early", 1, 0, 0}, {"Mid", 2, 0, 1}};
  // The links are crossed, so instrument zone 0 plays sample 1 and zone 1 plays sample 0.
  b.instrument_generators = {{53, 1}, {53, 0}};
  auto bank = sf3::parse(b.build());
  ASSERT_TRUE(bank) << bank.error().message();
  ASSERT_EQ(bank->preset_zones.size(), 3u);
  const auto& z = bank->preset_zones[0];
  EXPECT_EQ(z.instrument, 0);
  // The later of the two key ranges counts: 0x4830 is low 0x30 and high 0x48.
  EXPECT_EQ(z.key_range, (sf3::KeyRange{0x30, 0x48}));
  EXPECT_EQ(z.velocity_range, (sf3::KeyRange{0x40, 0x7F}));
  EXPECT_FALSE(bank->preset_zones[1].instrument);  // an empty bag: no generators
  EXPECT_EQ(bank->preset_zones[2].instrument, 1);
  // Owner: the highest-numbered preset whose bag index is at most the bag number.
  EXPECT_EQ(bank->preset_zone_owners, (std::vector<std::uint16_t>{1, 2, 2}));
  EXPECT_EQ(bank->instrument_zones[0].sample, 1u);
  EXPECT_EQ(bank->instrument_zones[1].sample, 0u);

  // Fewer than two bags: no zones.
  auto lone = base();
  // Only the terminal bag is left after this, and a zone needs a following bag to end its span.
  lone.preset_bags.clear();
  lone.preset_generators.clear();
  auto none = sf3::parse(lone.build());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->preset_zones.empty());
}

TEST(Sf3, XgBankTest) {
  struct Case {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> presets;  // (wPreset, wBank)
    bool xg;
  };
  // Adding program 100 in bank 127 is enough to turn the flag off, while a preset in bank 0 next
  // to the bank 120 ones does no harm. A bank with no preset in 120 or 127 does not get the flag.
  const Case cases[] = {
      {{{0, 127}, {25, 127}}, true},
      {{{0, 127}, {25, 127}, {100, 127}}, false},
      {{{0, 120}, {127, 120}, {48, 0}}, true},
      {{{100, 0}, {5, 8}}, false},
      {{{126, 120 | 0x80}}, true},  // the drum bit is not part of bank MSB
  };
  for (const Case& c : cases) {
    auto b = tk::simple_bank(c.presets.size(), 4);
    for (std::size_t i = 0; i < c.presets.size(); ++i) {
      b.presets[i].preset = c.presets[i].first;
      b.presets[i].bank = c.presets[i].second;
    }
    auto bank = sf3::parse(b.build());
    ASSERT_TRUE(bank);
    EXPECT_EQ(bank->xg_bank, c.xg) << c.presets.size();
  }
}

TEST(Sf3, ChunkListAndText) {
  // An 8-byte header, one data byte and its pad, then the header of an empty chunk: 18 bytes in
  // all.
  const Bytes two_chunks = {'a', 'b', 'c', 'd', 1, 0, 0, 0, 9, 0, 'e', 'f', 'g', 'h', 0, 0, 0, 0};
  auto list = sf3::chunks(two_chunks);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "abcd");
  EXPECT_EQ((*list)[0].size, 1u);
  EXPECT_EQ((*list)[1].data.size(), 0u);
  // Nine bytes hold the first header and its data byte but not the pad, which is already a
  // truncation. Thirteen bytes complete the first chunk and leave only three of the next header.
  EXPECT_EQ(sf3::chunks(std::span(two_chunks).first(9)).error().message(), "Truncated(\"chunk data\")");
  EXPECT_EQ(sf3::chunks(std::span(two_chunks).first(13)).error().message(), "Truncated(\"chunk header\")");

  const Bytes field = {'H', 'i', 0, 'x'};
  // The text ends at the first zero, so the byte after it is dropped.
  EXPECT_EQ(*sf3::text(field), "Hi");
  EXPECT_TRUE(sf3::is_utf8("\xf0\x9f\x8e\xb9 \xe2\x82\xac"));
  EXPECT_FALSE(sf3::is_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(sf3::is_utf8("\xe2\x82"));          // cut short
  EXPECT_EQ(sf3::Sf3Error::invalid("missing phdr").message(), "Invalid(\"missing phdr\")");
}

}  // namespace
