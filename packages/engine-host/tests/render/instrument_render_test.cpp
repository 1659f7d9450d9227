// Offline renders of MIDI tracks through instruments mounted over TimGM6mb at 48,000 Hz: a
// flat session without "tempo" (120 bpm), one track at gain 1, pan 0. The "ora" synthesiser
// plays its sine; the SoundFont player's note matches FluidSynth's render of the same note
// from the same bank; drum hits are the kit's samples as `flac -d` decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "drum_kits.hpp"
#include "instrument_bank.hpp"
#include "instrument_mount.hpp"
#include "real_banks.hpp"
#include "render_offline.hpp"
#include "sources.hpp"
#include "support/session_builders.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace teh = tarvik_engine_host;
namespace ro = teh::render_offline;
using teh::payload::Payload;
using teh::test_support::arr;
using teh::test_support::obj;

constexpr std::uint32_t kRate = 48000;

struct Rendered {
  std::vector<float> left;
  std::vector<float> right;
};

class InstrumentRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto prepared = teh::instrument_bank::prepare(tarvik_soundfont::testkit::timgm6mb_path(), false);
    ASSERT_TRUE(prepared) << prepared.error().message();
    bank_ = new teh::instrument_bank::PreparedBank(std::move(*prepared));
  }
  static void TearDownTestSuite() {
    delete bank_;
    bank_ = nullptr;
  }

  Rendered render(const Payload& track, const Payload& notes, std::uint64_t frames) {
    const Payload state =
        obj({{"tracks", arr({track})},
             {"clips", arr({obj({{"trackId", "t"},
                                 {"midiNotes", notes},
                                 {"startFrame", 0.0},
                                 {"frameCount", double(frames)}})})}});
    auto resources = ro::RenderResources::create(&store_, &assets_, {});
    resources.instrument_mount = teh::instrument_mount::offline_instrument_mount(bank_->clone());
    teh::render_request::RenderRequest request;
    request.render_id = "r";
    request.state = teh::render_request::suppress_metronome(state);
    request.frame_count = frames;
    request.sample_rate = kRate;
    auto result = ro::render(request, resources);
    EXPECT_TRUE(result) << result.error().text();
    if (!result) return {};
    const auto& channels = *result->get("channels")->as_array();
    return {*channels[0].as_f32(), *channels[1].as_f32()};
  }

  static Payload midi_track(Payload instrument) {
    return obj({{"id", "t"}, {"kind", "midi"}, {"gain", 1.0}, {"pan", 0.0}, {"instrument", std::move(instrument)}});
  }
  static Payload note(double pitch, double tick, double duration, double velocity) {
    return obj({{"pitch", pitch}, {"startTick", tick}, {"durationTicks", duration}, {"velocity", velocity}});
  }

  static std::optional<std::size_t> first_sound(const std::vector<float>& v) {
    const auto it = std::find_if(v.begin(), v.end(), [](float s) { return s != 0.0F; });
    if (it == v.end()) return std::nullopt;
    return static_cast<std::size_t>(it - v.begin());
  }

  static inline teh::instrument_bank::PreparedBank* bank_ = nullptr;
  teh::sources::SourceStore store_ = teh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  teh::asset_residency::AssetResidencyStore assets_ =
      teh::asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
};

// The period of the strongest autocorrelation between lags 60 and 400, refined by a
// parabola through its neighbours, as a frequency.
double fundamental(const std::vector<float>& v, std::size_t from, std::size_t to) {
  auto correlation = [&](std::size_t lag) {
    double sum = 0.0;
    for (std::size_t i = from; i + lag < to; ++i) sum += double(v[i]) * double(v[i + lag]);
    return sum;
  };
  std::size_t best = 60;
  double best_value = -1e300;
  std::vector<double> values(402, 0.0);
  for (std::size_t lag = 59; lag <= 401; ++lag) values[lag] = correlation(lag);
  for (std::size_t lag = 60; lag <= 400; ++lag) {
    if (values[lag] > best_value && values[lag] >= values[lag - 1] && values[lag] >= values[lag + 1]) {
      best = lag;
      best_value = values[lag];
    }
  }
  const double a = values[best - 1], b = values[best], c = values[best + 1];
  const double shift = (a - c) / (2.0 * (a - 2.0 * b + c));
  return kRate / (double(best) + shift);
}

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
  EXPECT_GE(first_sound(r.left).value_or(0), 24064U);
  EXPECT_LT(first_sound(r.left).value_or(0), 24064U + 128U);
  float peak = 0.0F;
  std::size_t crossings = 0;
  for (std::size_t i = 28864; i < 72064; ++i) {
    ASSERT_EQ(r.left[i], r.right[i]) << i;
    peak = std::max(peak, std::abs(r.left[i]));
    if ((r.left[i - 1] < 0.0F) != (r.left[i] < 0.0F)) ++crossings;
  }
  EXPECT_NEAR(peak, 0.35355, 0.35355 * 0.005);
  EXPECT_NEAR(double(crossings) / 0.9, 440.0, 1.5);  // 0.9 s of a 220 Hz sine
}

// Writes a one-note standard MIDI file (480 ticks per quarter, 120 bpm by default).
void write_midi(const std::string& path, std::uint8_t key, std::uint8_t velocity, std::uint32_t on,
                std::uint32_t length) {
  auto vlq = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(v & 0x7F)};
    while ((v >>= 7) != 0) bytes.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
  };
  std::vector<std::uint8_t> track;
  vlq(track, 0);
  track.insert(track.end(), {0xC0, 0x00});
  vlq(track, on);
  track.insert(track.end(), {0x90, key, velocity});
  vlq(track, length);
  track.insert(track.end(), {0x80, key, 0x40});
  vlq(track, 0);
  track.insert(track.end(), {0xFF, 0x2F, 0x00});
  std::vector<std::uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
  const auto n = static_cast<std::uint32_t>(track.size());
  file.insert(file.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  file.insert(file.end(), track.begin(), track.end());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<float> out(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
  return out;
}

TEST_F(InstrumentRender, GmPlayerNoteMatchesFluidSynth) {
  const Rendered r = render(midi_track(obj({{"instrumentId", "gm-player"}, {"activePresetId", "0-0-0"}})),
                            arr({note(69, 480, 960, 0.8)}), 72000);
  ASSERT_EQ(r.left.size(), 72000U);
  // Applied at 24,064; the preset's sample starts with a few hundred near-silent frames.
  const auto first = first_sound(r.left);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 24064U);
  EXPECT_LT(*first, 24064U + 512U);
  const double ours = fundamental(r.left, 28864, 48064);
  EXPECT_NEAR(ours, 440.0, 4.4);

  tarvik_test::TempDir dir;
  const std::string mid = (dir / "note.mid").string(), raw = (dir / "fluid.raw").string();
  write_midi(mid, 69, 102, 480, 960);  // velocity round(0.8 x 127)
  const std::string command = "fluidsynth -ni -q -g 1 -R 0 -C 0 -r 48000 -T raw -O float -F '" + raw + "' '" +
                              tarvik_soundfont::testkit::timgm6mb_path() + "' '" + mid + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::vector<float> interleaved = read_floats(raw);
  ASSERT_GT(interleaved.size(), 2U * 48064U);
  std::vector<float> fluid_left(interleaved.size() / 2);
  for (std::size_t i = 0; i < fluid_left.size(); ++i) fluid_left[i] = interleaved[2 * i];
  const auto fluid_first = first_sound(fluid_left);
  ASSERT_TRUE(fluid_first);
  const double theirs = fundamental(fluid_left, *fluid_first + 4800, *fluid_first + 24000);
  EXPECT_NEAR(ours, theirs, theirs * 0.002) << "FluidSynth " << theirs;
}

// The kit's fixture files, as registered by the page: each under its pinned id.
class DrumRender : public InstrumentRender {
 protected:
  static std::vector<float> flac_decode(const std::string& path) {
    const std::string command = "flac -d -s -c --force-raw-format --endian=little --sign=signed '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<float> out;
    std::int16_t s = 0;
    while (pipe != nullptr && std::fread(&s, sizeof s, 1, pipe) == 1) out.push_back(float(s) / 32768.0F);
    if (pipe != nullptr) pclose(pipe);
    return out;
  }
  void register_kit(const std::string& replaced_kick = {}) {
    const std::string folder = std::string(TARVIK_DRUM_SAMPLES_PINNED) + "/electric-synth/";
    const auto& catalogue = teh::drum_kits::catalogue();
    ASSERT_TRUE(catalogue);
    for (const auto& [file, digest] : catalogue->sample_digests.at("electric-synth")) {
      auto bytes = tarvik_soundfont::testkit::read_file(folder + file);
      if (file == "36-kick.flac" && !replaced_kick.empty()) bytes.assign(replaced_kick.begin(), replaced_kick.end());
      ASSERT_TRUE(assets_.register_bytes(teh::asset_residency::AssetKind::DrumSample, "drum-sha256:" + digest, bytes));
    }
  }
};

TEST_F(DrumRender, HitsAreTheKitsSamplesOnTheBlockGrid) {
  register_kit();
  const std::string folder = std::string(TARVIK_DRUM_SAMPLES_PINNED) + "/electric-synth/";
  const std::vector<float> kick = flac_decode(folder + "36-kick.flac");
  const std::vector<float> snare = flac_decode(folder + "38-snare.flac");
  ASSERT_FALSE(kick.empty());
  ASSERT_FALSE(snare.empty());
  const Rendered r =
      render(midi_track(obj({{"instrumentId", "drum-sampler"}, {"values", obj({{"kit", 0.0}})}})),
             arr({note(36, 0, 120, 1.0), note(38, 481, 120, 0.5), note(37, 960, 120, 1.0)}), 60000);
  ASSERT_EQ(r.left.size(), 60000U);
  std::vector<float> expected(60000, 0.0F);
  for (std::size_t i = 0; i < kick.size(); ++i) expected[i] += kick[i];
  for (std::size_t i = 0; i < snare.size(); ++i) expected[24064 + i] += snare[i] * 0.5F;  // tick 481: 24,050
  for (std::size_t i = 0; i < snare.size(); ++i) expected[48000 + i] += snare[i];         // 37 plays 38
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
  EXPECT_TRUE(std::all_of(r.left.begin(), r.left.begin() + 2400, [](float v) { return v == 0.0F; }));
}

}  // namespace
