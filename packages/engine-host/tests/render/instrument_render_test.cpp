// Offline renders of MIDI tracks through instruments mounted over TimGM6mb at 48,000 Hz: a
// flat session without "tempo" (120 bpm), one track at gain 1, pan 0. The "ora" synthesiser
// plays its sine; the SoundFont player's note matches FluidSynth's render of the same note
// from the same bank; drum hits are the kit's samples as `flac -d` decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "audio_wiring.hpp"
#include "drum_kits.hpp"
#include "instrument_bank.hpp"
#include "instrument_mount.hpp"
#include "real_banks.hpp"
#include "render_offline.hpp"
#include "sources.hpp"
#include "support/instrument_oracles.hpp"
#include "support/session_builders.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
namespace ro = teh::render_offline;
namespace oracles = tarvik_test::instrument_oracles;
using teh::payload::Payload;
using teh::test_support::arr;
using teh::test_support::obj;

using oracles::kRate;

// The two output channels of one render, copied out of the result payload. Both are empty when the
// render failed.
struct Rendered {
  std::vector<float> left;
  std::vector<float> right;
};

// The prepared bank is shared by the tests of a suite, while the source and asset stores are
// ordinary members and so start empty for each test.
class InstrumentRender : public ::testing::Test {
 protected:
  // GoogleTest runs this once per suite, so the derived drum suite prepares the bank again. A
  // failed preparation leaves bank_ null.
  static void SetUpTestSuite() {
    auto prepared = teh::instrument_bank::prepare(tarvik_soundfont::testkit::timgm6mb_path(), false);
    ASSERT_TRUE(prepared) << prepared.error().message();
    bank_ = new teh::instrument_bank::PreparedBank(std::move(*prepared));
  }
  static void TearDownTestSuite() {
    delete bank_;
    // Cleared because the pointer is static and outlives the suite; the next suite to use this
    // fixture sets it again.
    bank_ = nullptr;
  }

  // Renders one track whose single clip starts at frame 0 and spans the whole render. The clip
  // names track "t", so the track passed in must carry that id, as midi_track gives it.
  Rendered render(const Payload& track, const Payload& notes, std::uint64_t frames) {
    const Payload state =
        obj({{"tracks", arr({track})},
             {"clips", arr({obj({{"trackId", "t"},
                                 {"midiNotes", notes},
                                 {"startFrame", 0.0},
                                 {"frameCount", double(frames)}})})}});
    // The resources are given the addresses of the fixture's own stores, so whatever a test
    // registers in assets_ beforehand is there for the instrument to find.
    auto resources = ro::RenderResources::create(&store_, &assets_, {});
    resources.instrument_mount =
        teh::audio_wiring::offline_mount(*bank_, teh::instrument_mount::bank_mounter());
    teh::render_request::RenderRequest request;
    request.render_id = "r";
    request.state = teh::render_request::suppress_metronome(state);
    request.frame_count = frames;
    request.sample_rate = kRate;
    auto result = ro::render(request, resources);
    EXPECT_TRUE(result) << result.error().text();
    // A fatal assertion cannot be used in a function that returns a value, so a failure yields
    // empty channels and the caller's ASSERT on the size stops the test before it indexes them.
    if (!result) return {};
    const auto& channels = *result->get("channels")->as_array();
    return {*channels[0].as_f32(), *channels[1].as_f32()};
  }

  static Payload midi_track(Payload instrument) {
    return obj({{"id", "t"}, {"kind", "midi"}, {"gain", 1.0}, {"pan", 0.0}, {"instrument", std::move(instrument)}});
  }
  // Times are in ticks, 480 to the beat. At 120 bpm and 48,000 Hz a tick is 50 frames, so a
  // duration of 960 lasts 48,000 frames. Velocity runs on a 0 to 1 scale, not 0 to 127.
  static Payload note(double pitch, double tick, double duration, double velocity) {
    return obj({{"pitch", pitch}, {"startTick", tick}, {"durationTicks", duration}, {"velocity", velocity}});
  }

  static inline teh::instrument_bank::PreparedBank* bank_ = nullptr;
  teh::sources::SourceStore store_ = teh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  teh::asset_residency::AssetResidencyStore assets_ =
      teh::asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
};

TEST_F(InstrumentRender, OraPlaysItsSineOnBothChannels) {
  const Payload values = obj({{"oscA-waveform", 2.0},
                              {"oscA-level", 1.0},
                              {"filter-type", 4.0},
                              {"amp-sustain", 1.0},
                              {"amp-release", 0.1},
                              {"master-volume", 0.5}});
  const Rendered r = render(midi_track(obj({{"instrumentId", "ora"}, {"values", values}})),
                            arr({note(57, 480, 960, 1.0)}), 96000);
  ASSERT_EQ(r.left.size(), 96000U);
  // Tick 480 is frame 24,000, inside the block that starts at 23,936: heard from 24,064.
  const auto m = oracles::measure_ora_sine(r.left, r.right);
  // A silent render has no first sound; value_or(0) then fails this lower bound instead of reading
  // an empty optional.
  EXPECT_GE(m.first.value_or(0), 24064U);
  EXPECT_LT(m.first.value_or(0), 24064U + 128U);
  EXPECT_TRUE(m.channels_equal);
  // 0.35355 is 0.5 / sqrt(2), and the tolerance is half a percent of it.
  EXPECT_NEAR(m.peak, 0.35355, 0.35355 * 0.005);
  // A sine crosses zero twice a cycle, and note 57 is an octave below A440, so 220 Hz gives 440
  // crossings a second.
  EXPECT_NEAR(m.crossings_per_second, 440.0, 1.0);  // a 220 Hz sine
}

TEST_F(InstrumentRender, GmPlayerNoteMatchesFluidSynth) {
  const Rendered r = render(midi_track(obj({{"instrumentId", "gm-player"}, {"activePresetId", "0-0-0"}})),
                            arr({note(69, 480, 960, 0.8)}), 72000);
  ASSERT_EQ(r.left.size(), 72000U);
  // Applied at 24,064; the preset's sample starts with a few hundred near-silent frames.
  const auto first = oracles::first_sound(r.left);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 24064U);
  EXPECT_LT(*first, 24064U + 512U);
  // The measured span starts 4,800 frames (0.1 s) after the note is applied, past its onset, and
  // ends before the note does at frame 72,000.
  const double ours = oracles::fundamental(r.left, 28864, 48064);
  EXPECT_NEAR(ours, 440.0, 4.4);
  const double theirs =
      oracles::fluidsynth_fundamental(tarvik_soundfont::testkit::timgm6mb_path(), 69, 102, 480, 960);  // round(0.8 x 127)
  // The check above allows 1% around concert pitch; this one is tighter, 0.2% of what FluidSynth
  // gives, so a small tuning error in the sample or preset handling shows up here.
  EXPECT_NEAR(ours, theirs, theirs * 0.002) << "FluidSynth " << theirs;
}

// The kit's fixture files, as registered by the page: each under its pinned id.
class DrumRender : public InstrumentRender {
 protected:
  // Registers each sample of the kit under the digest the catalogue pins. Given replacement bytes,
  // it stores them for the kick under the unchanged pinned id, so content and id disagree. It must
  // run before render.
  void register_kit(const std::string& replaced_kick = {}) {
    const std::string folder = oracles::electric_synth_folder();
    const auto& catalogue = teh::drum_kits::catalogue();
    ASSERT_TRUE(catalogue);
    for (const auto& [file, digest] : catalogue->sample_digests.at("electric-synth")) {
      auto bytes = tarvik_soundfont::testkit::read_file(folder + file);
      if (file == "36-kick.flac" && !replaced_kick.empty()) bytes.assign(replaced_kick.begin(), replaced_kick.end());
      // Registration has to succeed even for replaced bytes; the mismatch test relies on them
      // being accepted here and kept silent later.
      ASSERT_TRUE(assets_.register_bytes(teh::asset_residency::AssetKind::DrumSample, "drum-sha256:" + digest, bytes));
    }
  }
};

TEST_F(DrumRender, HitsAreTheKitsSamplesOnTheBlockGrid) {
  register_kit();
  const Rendered r =
      render(midi_track(obj({{"instrumentId", "drum-sampler"}, {"values", obj({{"kit", 0.0}})}})),
             arr({note(36, 0, 120, 1.0), note(38, 481, 120, 0.5), note(37, 960, 120, 1.0)}), 60000);
  ASSERT_EQ(r.left.size(), 60000U);
  const std::vector<float> expected = oracles::expected_three_hits(60000);
  // Samples are compared for exact equality, without a tolerance, and the loop stops at the first
  // frame that differs and prints its index.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(r.left[i], r.right[i]) << i;
    ASSERT_EQ(r.left[i], expected[i]) << i;
  }
}

TEST_F(DrumRender, BytesThatDifferFromThePinAreNotPlayed) {
  register_kit("not the kick");
  const Rendered r = render(midi_track(obj({{"instrumentId", "drum-sampler"}, {"values", obj({{"kit", 0.0}})}})),
                            arr({note(36, 0, 120, 1.0)}), 4800);
  ASSERT_EQ(r.left.size(), 4800U);
  // The note starts at frame 0, so a kick that did play would fall within these first 2,400 frames
  // (50 ms). The render itself still succeeds at full length.
  EXPECT_TRUE(std::all_of(r.left.begin(), r.left.begin() + 2400, [](float v) { return v == 0.0F; }));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
