// The lookup tables: every entry against an independent regeneration (python3, struct),
// the telling rows as exact 32-bit floats, the readers, and concurrent first use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/banks.hpp"
#include "tables.hpp"

namespace tb = tarvik_soundfont::tables;
namespace ts = tarvik_soundfont::test_support;

namespace {

using Accessor = const std::vector<float>& (*)();

// Ties a table to its expected output: file is the base name of the .f32 dump the regeneration
// script writes, and size is the exact entry count.
struct Named {
  const char* file;
  Accessor table;
  std::size_t size;
};

// Holds function pointers and not table references, so setting up this array builds nothing and
// the first-use test can still start cold.
const Named kTables[] = {
    {"convex", tb::fixture_convex::TABLE, 16385},
    {"concave", tb::fixture_concave::TABLE, 16385},
    {"pan_left", tb::fixture_pan_left::TABLE, 1001},
    {"pan_right", tb::fixture_pan_right::TABLE, 1001},
    {"timecents", tb::fixture_timecents::TABLE, 30001},
    {"absolute_cents", tb::fixture_absolute_cents::TABLE, 36501},
    {"centibel_attenuation", tb::fixture_centibel_attenuation::TABLE, 32601},
    {"modulation_attack", tb::modulation_attack_table::TABLE, 1000},
};

// Runs first in its own process under CTest: eight threads race to every accessor before
// anything warmed the tables; each table is built once.
TEST(Tables, ConcurrentFirstUseBuildsEachOnce) {
  // Nonzero when an earlier test in the same process already touched a table.
  const int before = tb::build_count();
  std::vector<std::thread> threads;
  // One slot per thread and table pair, so no two threads write the same element and no lock is
  // needed.
  std::vector<const float*> seen(8 * std::size(kTables));
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < std::size(kTables); ++k) {
        // Each thread starts at a different table and wraps around, which mixes first builds with
        // waits on builds in progress. Thread 3 starts at pan_right and reaches convex at k = 5,
        // since (5 + 3) % 8 is 0.
        seen[t * std::size(kTables) + k] =
            kTables[(k + static_cast<std::size_t>(t)) % std::size(kTables)].table().data();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every accessor has run by now, so warming again must not raise the count.
  tb::warm_tables();
  EXPECT_LE(tb::build_count(), 8);
  // The exact count is only checked from a cold start; the upper bound above holds either way.
  if (before == 0) {
    EXPECT_EQ(tb::build_count(), 8);
  }
  for (const Named& n : kTables) {
    EXPECT_EQ(n.table().size(), n.size) << n.file;
  }
}

TEST(Tables, MatchIndependentRegeneration) {
  const std::string dir = ts::temp_dir("tables");
  const std::string command = std::string("/usr/bin/python3 '") + TARVIK_SOURCE_DIR +
                              "/packages/soundfont/tests/tools/regenerate_tables.py' '" + dir +
                              "' >/dev/null";
  // A failed script ends the test here, before missing or partial dumps are read.
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const Named& n : kTables) {
    const auto bytes = ts::read_file(dir + "/" + n.file + ".f32");
    const auto& table = n.table();
    // Four bytes per float. This must stay fatal, because the copies below would otherwise run
    // past the end of a short file.
    ASSERT_EQ(bytes.size(), table.size() * 4) << n.file;
    for (std::size_t i = 0; i < table.size(); ++i) {
      float expected = 0;
      std::memcpy(&expected, bytes.data() + 4 * i, 4);
      // Comparing bits also tells 0.0 from -0.0, which float equality would not.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(table[i]), std::bit_cast<std::uint32_t>(expected))
          << n.file << "[" << i << "] = " << table[i] << ", regenerated " << expected;
    }
  }
}

TEST(Tables, TellingRows) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    Accessor table;
    std::size_t index;
    float value;
  };
  // Indices are offset inputs. Timecents add 15000, so 16200 is 2^(1200/1200) = 2. Centibels add
  // 16600, so 16800 is 10^(-200/200) = 0.1. The centibel rows also pin where the float range ends:
  // 8893 overflows to infinity while 8894 still fits, and 25630 rounds to the smallest subnormal
  // while 25631 rounds to zero. Pan left at 1000 is the cosine of a rounded pi/2, hence a tiny
  // value and not zero.
  const Row rows[] = {
      {tb::fixture_convex::TABLE, 0, 0.0F},
      {tb::fixture_convex::TABLE, 1, -0.75600833F},
      {tb::fixture_convex::TABLE, 2, -0.63057911F},
      {tb::fixture_convex::TABLE, 8192, 0.87457085F},
      {tb::fixture_convex::TABLE, 16382, 0.99997789F},
      {tb::fixture_convex::TABLE, 16383, 0.0F},
      {tb::fixture_convex::TABLE, 16384, 1.0F},
      {tb::fixture_concave::TABLE, 0, 0.0F},
      {tb::fixture_concave::TABLE, 1, 0.0F},
      {tb::fixture_concave::TABLE, 8192, 0.12542917F},
      {tb::fixture_concave::TABLE, 16382, 1.6305791F},
      {tb::fixture_concave::TABLE, 16383, 1.7560083F},
      {tb::fixture_concave::TABLE, 16384, 1.0F},
      {tb::fixture_pan_left::TABLE, 500, 0.70710677F},
      {tb::fixture_pan_right::TABLE, 500, 0.70710677F},
      {tb::fixture_pan_left::TABLE, 250, 0.92387950F},
      {tb::fixture_pan_right::TABLE, 250, 0.38268343F},
      {tb::fixture_pan_left::TABLE, 1000, 6.123234e-17F},
      {tb::fixture_pan_right::TABLE, 1000, 1.0F},
      {tb::fixture_pan_left::TABLE, 0, 1.0F},
      {tb::fixture_pan_right::TABLE, 0, 0.0F},
      {tb::fixture_timecents::TABLE, 0, 0.00017263349F},
      {tb::fixture_timecents::TABLE, 15000, 1.0F},
      {tb::fixture_timecents::TABLE, 16200, 2.0F},
      {tb::fixture_timecents::TABLE, 30000, 5792.6187F},
      {tb::fixture_absolute_cents::TABLE, 20000, 8.1757994F},
      {tb::fixture_absolute_cents::TABLE, 26000, 261.62558F},
      {tb::fixture_absolute_cents::TABLE, 26900, 440.0F},
      {tb::fixture_absolute_cents::TABLE, 36500, 112640.0F},
      {tb::fixture_centibel_attenuation::TABLE, 0, inf},
      {tb::fixture_centibel_attenuation::TABLE, 8893, inf},
      {tb::fixture_centibel_attenuation::TABLE, 8894, 3.3884416e38F},
      {tb::fixture_centibel_attenuation::TABLE, 16400, 10.0F},
      {tb::fixture_centibel_attenuation::TABLE, 16600, 1.0F},
      {tb::fixture_centibel_attenuation::TABLE, 16800, 0.1F},
      {tb::fixture_centibel_attenuation::TABLE, 17560, 0.000015848931F},
      {tb::fixture_centibel_attenuation::TABLE, 25630, 1.4012985e-45F},
      {tb::fixture_centibel_attenuation::TABLE, 25631, 0.0F},
      {tb::fixture_centibel_attenuation::TABLE, 32600, 0.0F},
      {tb::modulation_attack_table::TABLE, 0, 0.0F},
      {tb::modulation_attack_table::TABLE, 1, -0.25429165F},
      {tb::modulation_attack_table::TABLE, 500, 0.87457085F},
      {tb::modulation_attack_table::TABLE, 999, 0.99981213F},
  };
  for (const Row& r : rows) {
    // Exact equality also works for the infinite rows, where a tolerance check would subtract
    // infinity from infinity.
    EXPECT_EQ(r.table()[r.index], r.value) << r.index;
  }
  // Rows given to fewer digits than a float holds.
  EXPECT_NEAR(tb::fixture_concave::TABLE()[2], 0.0000220907F, 1e-10F);
  EXPECT_NEAR(tb::fixture_absolute_cents::TABLE()[0], 0.0000785893F, 1e-10F);
  EXPECT_LT(tb::modulation_attack_table::TABLE()[4], 0.0F);
  EXPECT_NEAR(tb::modulation_attack_table::TABLE()[4], -0.00062774279F, 1e-9F);
}

TEST(Tables, Readers) {
  tb::warm_tables();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Truncates toward zero, not down to -2.
  EXPECT_EQ(tb::to_int32(-1.9), -1);
  EXPECT_EQ(tb::to_int32(2147483648.0), INT32_MIN);  // wraps
  // Drops the fraction, then reduces modulo 2^32: 4294967301 - 4294967296 = 5.
  EXPECT_EQ(tb::to_int32(4294967301.5), 5);
  EXPECT_EQ(tb::to_int32(-4294967297.0), -1);
  // NaN and infinities have no integer value to wrap, so they give 0.
  EXPECT_EQ(tb::to_int32(nan), 0);
  EXPECT_EQ(tb::to_int32(-inf), 0);
  EXPECT_EQ(tb::tc(0.0), 1.0F);
  EXPECT_EQ(tb::tc(1200.9), 2.0F);  // trunc, then the table
  // Out-of-range input is clamped to the last entry.
  EXPECT_EQ(tb::tc(1e9), tb::fixture_timecents::TABLE()[30000]);
  // NaN lands on the lowest entry, not on input 0, which would give 1.0.
  EXPECT_EQ(tb::tc(nan), tb::fixture_timecents::TABLE()[0]);
  EXPECT_EQ(tb::cb(0.0), 1.0F);
  EXPECT_EQ(tb::cb(-16600.0), std::numeric_limits<float>::infinity());
  EXPECT_EQ(tb::cb(9031.0), 0.0F);
  // Clamping has to win over wrapping here: 1e300 is a multiple of 2^32, so a wrapped index would
  // read as 0 centibels and return 1.0.
  EXPECT_EQ(tb::cb(1e300), 0.0F);
  EXPECT_EQ(tb::cb(nan), std::numeric_limits<float>::infinity());  // NaN takes the lower bound
  EXPECT_EQ(tb::hz(6900), 440.0);
  // The last input served by the table, at 16500 + 20000 = 36500.
  EXPECT_EQ(tb::hz(16500), static_cast<double>(tb::fixture_absolute_cents::TABLE()[36500]));
  // Unlike tc and cb, hz does not clamp; past either end of the table it follows the formula in
  // double precision.
  EXPECT_DOUBLE_EQ(tb::hz(16501), 440.0 * std::pow(2.0, (16501.0 - 6900.0) / 1200.0));
  EXPECT_DOUBLE_EQ(tb::hz(-20001), 440.0 * std::pow(2.0, (-20001.0 - 6900.0) / 1200.0));
}

}  // namespace
