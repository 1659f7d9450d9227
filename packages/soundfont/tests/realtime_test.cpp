// What the audio thread calls here never allocates: patch selection (a program change runs
// it on the audio thread) and the table readers once the tables are warm.
#include <gtest/gtest.h>

#include "patch.hpp"
#include "sf3.hpp"
#include "support/alloc_probe.hpp"
#include "support/banks.hpp"
#include "tables.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace patch = tarvik_soundfont::patch;
namespace tb = tarvik_soundfont::tables;
namespace ts = tarvik_soundfont::test_support;
namespace probe = tarvik_test::alloc_probe;

namespace {

TEST(Realtime, PatchSelectionAndTableReadersDoNotAllocate) {
  auto bank = sf3::parse_with(ts::read_file(ts::timgm6mb_path()), true);
  ASSERT_TRUE(bank);
  const auto list = patch::build_preset_list(*bank);
  tb::warm_tables();
  std::size_t sum = 0;
  float acc = 0.0F;
  probe::Probe p;
  for (std::uint8_t mode = 0; mode < 4; ++mode) {
    for (int program = 0; program < 128; ++program) {
      for (std::uint8_t msb : {0, 8, 120, 127}) {
        for (std::uint8_t lsb : {0, 64}) {
          for (std::uint8_t drum : {0, 1}) {
            sum += *patch::select_patch(
                list, patch::pack_request(drum, static_cast<std::uint8_t>(program), msb, lsb), mode);
          }
        }
      }
    }
  }
  for (int x = -20000; x <= 20000; x += 7) {
    acc += tb::tc(x) + tb::cb(x) + static_cast<float>(tb::hz(x)) + static_cast<float>(tb::to_int32(x * 1e6));
  }
  EXPECT_EQ(p.counts(), (probe::Counts{0, 0}));
  EXPECT_GT(sum, 0u);
  volatile float sink = acc;  // keeps the reads
  (void)sink;
}

}  // namespace
