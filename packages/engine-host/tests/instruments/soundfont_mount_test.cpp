// The engine host's SoundFont mounts over TimGM6mb: 16 synthesisers and planners at the
// device rate, all sharing the bank's planes.
#include "soundfont_prepare.hpp"

#include <gtest/gtest.h>

#include "real_banks.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;

TEST(SoundFontMount, SixteenInstancesShareThePlanes) {
  auto bank = instrument_bank::prepare(tarvik_soundfont::testkit::timgm6mb_path(), false);
  ASSERT_TRUE(bank) << bank.error().message();
  const auto mounted = soundfont_prepare::mount_instances(*bank, 48000);
  ASSERT_EQ(mounted.size(), 16u);
  for (const auto& m : mounted) {
    EXPECT_EQ(m.synth.block_size, 128u);
    EXPECT_EQ(m.synth.voice_slots, 64u);
    EXPECT_EQ(m.planner.sample_rate(), 48000u);
    ASSERT_EQ(m.synth.samples.artifacts.size(), bank->samples.artifacts.size());
    for (std::size_t i = 0; i < bank->samples.artifacts.size(); ++i) {
      ASSERT_EQ(m.synth.samples.artifacts[i].plane.get(), bank->samples.artifacts[i].plane.get());
    }
  }
  EXPECT_EQ(soundfont_prepare::mount_planners(*bank, 44100).size(), 16u);
  EXPECT_EQ(soundfont_prepare::mounted_text("/b/TimGM6mb.sf2", 48000, 16),
            "instrument bank /b/TimGM6mb.sf2 mounted at 48000 Hz, block 128, 64 voices, 16 instance(s)");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
