// The engine host's SoundFont mount over TimGM6mb, through the shipped path: 16
// synthesisers and planners at the device rate, all sharing the bank's planes, and the
// mount line.
#include "instrument_mount.hpp"

#include <gtest/gtest.h>

#include "real_banks.hpp"
#include "support/program_fixtures.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;

TEST(SoundFontMount, SixteenInstancesShareThePlanes) {
  auto bank = instrument_bank::prepare(tarvik_soundfont::testkit::timgm6mb_path(), false);
  ASSERT_TRUE(bank) << bank.error().message();
  // Must exist before the mount call, or the mount line would not be captured.
  test_support::DiagCapture diag;
  // The bank stays with the caller and is used again below, both for the plane comparison and for
  // its label in the expected line.
  const auto mounted = instrument_mount::mount_prepared_instrument(*instrument_mount::bank_mounter(), *bank, 48000,
                                                                   instrument_mount::kInstances);
  ASSERT_EQ(mounted.instruments.size(), 16u);
  ASSERT_EQ(mounted.planners.size(), 16u);
  for (const auto& state : mounted.instruments) {
    const auto* synth = state.synth();
    ASSERT_NE(synth, nullptr);
    EXPECT_EQ(synth->block_size, 128u);
    EXPECT_EQ(synth->voice_slots, 64u);
    ASSERT_EQ(synth->samples.artifacts.size(), bank->samples.artifacts.size());
    for (std::size_t i = 0; i < bank->samples.artifacts.size(); ++i) {
      // Compares addresses, not contents: every synthesiser must point at the bank's own sample
      // plane, since a copy for each of the 16 would pass a check on the contents alone.
      ASSERT_EQ(synth->samples.artifacts[i].plane.get(), bank->samples.artifacts[i].plane.get());
    }
  }
  for (const auto& planner : mounted.planners) EXPECT_EQ(planner.sample_rate(), 48000u);
  // Comparing the whole list proves that the mount reports once, not once per instance.
  EXPECT_EQ(diag.take(), std::vector<std::string>{"engine-host: instrument bank " + bank->label +
                                                  " mounted at 48000 Hz, block 128, 64 voices, 16 instance(s)"});
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
