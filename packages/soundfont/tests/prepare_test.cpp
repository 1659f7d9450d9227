// The note planner and host mounting over TimGM6mb and built banks.
#include "prepare.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "bank_builder.hpp"
#include "support/banks.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;
namespace prep = tarvik_soundfont::prepare;
namespace tk = tarvik_soundfont::testkit;
namespace ts = tarvik_soundfont::test_support;

namespace {

// Holds the parsed bank together with its decoded planes, so tests can share both.
struct Tim {
  std::shared_ptr<const sf3::SoundFont> bank;
  pcm::PcmSetLoader samples;
};

// Parses and decodes on the first call only; later calls return the same object. It is const, so a
// test that needs a sample set of its own takes a clone.
const Tim& tim() {
  static const Tim t = [] {
    auto bank = std::make_shared<const sf3::SoundFont>(*sf3::parse(ts::read_file(ts::timgm6mb_path())));
    auto samples = *pcm::PcmSetLoader::from_bank(*bank);
    return Tim{bank, std::move(samples)};
  }();
  return t;
}

TEST(NotePlanner, PatchesAndNotesOnTimGm6mb) {
  prep::NotePlanner p = prep::NotePlanner::new_planner(tim().bank, tim().samples, 48000);
  // A channel has no program until patch_change succeeds on it, so resolving a note first is an
  // error rather than a default to program 0.
  EXPECT_EQ(p.resolve_note(0, 60, 100).error(), prep::PrepareError::no_program(0));
  EXPECT_EQ(p.patch_change(16, 0, 0, 0).error().text(), "ChannelOutOfRange(16)");
  EXPECT_EQ(p.resolve_note(16, 60, 100).error().text(), "ChannelOutOfRange(16)");
  // Channel 9 gets the drum kit from the same arguments that give channel 0 a piano.
  ASSERT_TRUE(p.patch_change(9, 0, 0, 0));
  EXPECT_EQ(p.presets()[p.channels()[9].entry].name, "Standard");
  ASSERT_TRUE(p.patch_change(0, 0, 0, 0));
  EXPECT_EQ(p.presets()[p.channels()[0].entry].name, "Piano 1");
  const auto drum = p.resolve_note(9, 36, 100);
  ASSERT_TRUE(drum);
  ASSERT_EQ(drum->size(), 1u);
  EXPECT_EQ(drum->front().sample_name, "Bass Drum New");
  // A key above 127 succeeds with no recipes, unlike a valid key that lies outside every zone,
  // which is an error (see the next test).
  EXPECT_TRUE(p.resolve_note(0, 128, 100)->empty());
  const auto loud = p.resolve_note(0, 60, 200);
  ASSERT_TRUE(loud);
  // Velocity 200 is clamped to 127 in the recipe.
  EXPECT_EQ(loud->front().velocity, 127);
}

TEST(NotePlanner, ErrorsAndTheirTexts) {
  EXPECT_EQ(prep::PrepareError::no_preset(0, 5).text(), "NoPreset { channel: 0, program: 5 }");
  EXPECT_EQ(prep::PrepareError::missing_sample(7).text(), "MissingSample { sf3_sample_index: 7 }");
  EXPECT_EQ(prep::PrepareError::no_program(0).text(), "NoProgram { channel: 0 }");
  // A zone for keys 40..50 only: key 60 is outside every zone.
  tk::BankLayout b = tk::simple_bank(3, 100);
  // The key range packs its low key in the low byte and its high key in the high byte. At the
  // front of the list it falls into the first zone, whose bag still starts at 0.
  b.instrument_generators.insert(b.instrument_generators.begin(), {43, static_cast<std::uint16_t>(40 | (50 << 8))});
  // Each later bag starts one generator further on; otherwise the second zone would begin with the
  // last generator of the first.
  for (std::size_t i = 1; i < b.instrument_bags.size(); ++i) ++b.instrument_bags[i].generator;
  auto bank = std::make_shared<const sf3::SoundFont>(*sf3::parse(b.build()));
  auto samples = *pcm::PcmSetLoader::from_bank(*bank);
  prep::NotePlanner p = prep::NotePlanner::new_planner(bank, samples, 48000);
  ASSERT_TRUE(p.patch_change(0, 0, 0, 0));
  EXPECT_TRUE(p.resolve_note(0, 45, 100));
  EXPECT_EQ(p.resolve_note(0, 60, 100).error(), prep::PrepareError::no_preset(0, 0));
  // A set lacking sample 1: program 1 resolves to it.
  auto partial = samples.clone();
  // Sample 2 moves into position 1, so the planner has to match artifacts by their sample index:
  // using the position would play the wrong sample instead of reporting sample 1 as missing.
  partial.artifacts.erase(partial.artifacts.begin() + 1);
  prep::NotePlanner q = prep::NotePlanner::new_planner(bank, partial, 48000);
  ASSERT_TRUE(q.patch_change(0, 1, 0, 0));
  EXPECT_EQ(q.resolve_note(0, 60, 100).error(), prep::PrepareError::missing_sample(1));
  // A planner over no bank: every patch change fails, the old selection stays.
  prep::NotePlanner none;
  EXPECT_EQ(none.patch_change(0, 5, 0, 0).error(), prep::PrepareError::no_preset(0, 5));
  // The requested program is recorded even though the change failed.
  EXPECT_EQ(none.channels()[0].program, 5);
}

TEST(Mount, SixteenMountsShareEveryPlane) {
  for (int i = 0; i < 16; ++i) {
    const auto s = prep::mount_synth(tim().bank, tim().samples.clone(), 48000, 128, 64);
    EXPECT_EQ(s.block_size, 128u);
    EXPECT_EQ(s.voice_slots, 64u);
    EXPECT_EQ(s.sample_rate, 48000.0);
    ASSERT_EQ(s.samples.artifacts.size(), tim().samples.artifacts.size());
    for (std::size_t a = 0; a < s.samples.artifacts.size(); ++a) {
      // Comparing addresses, not contents, shows that mounting a clone copies no audio.
      ASSERT_EQ(s.samples.artifacts[a].plane.get(), tim().samples.artifacts[a].plane.get());
    }
  }
}

// Follows one note from planner to silence. The planner and the synthesiser are separate objects,
// and the recipes are all that passes between them.
TEST(Mount, PlannedNotesSoundOnTheMountedSynth) {
  prep::NotePlanner p = prep::NotePlanner::new_planner(tim().bank, tim().samples, 48000);
  auto s = prep::mount_synth(tim().bank, tim().samples.clone(), 48000, 128, 64);
  ASSERT_TRUE(p.patch_change(0, 0, 0, 0));
  const auto recipes = p.resolve_note(0, 60, 100);
  ASSERT_TRUE(recipes);
  s.note_on_prepared(0, 60, 100, *recipes);
  // Each recipe starts one voice.
  EXPECT_EQ(s.active_voices(), recipes->size());
  std::vector<float> l(128), r(128);
  s.render_block(l, r);
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](float x) { return x != 0.0F; }));
  s.note_off(0, 60);
  // The limit is 48000 * 20 / 128 = 7500 blocks, or 20 seconds of audio, so a voice that never
  // ends fails the check below instead of hanging the test.
  for (int b = 0; b < 48000 * 20 / 128 && s.active_voices() > 0; ++b) s.render_block(l, r);
  EXPECT_EQ(s.active_voices(), 0u);
}

}  // namespace
