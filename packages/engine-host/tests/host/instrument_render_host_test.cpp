// Instrument renders over the wire: the real engine host in audio mode on the default
// simulated device with TimGM6mb mounted, spoken to by an independent client
// (instrument_peer.py, python3-websockets) that registers the "electric-synth" kit's
// fixtures as the page does and asks "render"."render" for one MIDI track per render.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "real_banks.hpp"
#include "support/host_process.hpp"
#include "support/instrument_oracles.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace oracles = tarvik_test::instrument_oracles;

// Runs the peer's scenario against `port`; its JSON answer.
nlohmann::json peer(const std::string& args, std::uint16_t port) {
  const std::string command = "/usr/bin/python3 " + std::string(TARVIK_SOURCE_DIR) +
                              "/packages/engine-host/tests/host/instrument_peer.py " + args.substr(0, args.find(' ')) +
                              " " + std::to_string(port) + args.substr(args.find(' '));
  const auto [status, out] = tarvik_test::run_command(command);
  EXPECT_EQ(status, 0) << out;
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// A render the peer wrote: the left channel's floats, then the right channel's.
struct Channels {
  std::vector<float> left;
  std::vector<float> right;
};
Channels read_render(const std::filesystem::path& path, std::size_t frames) {
  std::vector<float> all(2 * frames);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(all.data()), std::streamsize(all.size() * sizeof(float)));
  EXPECT_EQ(std::size_t(in.gcount()), all.size() * sizeof(float)) << path;
  return {{all.begin(), all.begin() + std::ptrdiff_t(frames)}, {all.begin() + std::ptrdiff_t(frames), all.end()}};
}

const nlohmann::json kReady = {{"type", "drum-kit-state"}, {"kitId", "electric-synth"}, {"state", {{"status", "ready"}}}};

// The kit's reports: the refresh that stages it says "error" without a reason until it is
// prepared; then the kit thread's "ready", and never a reason.
void expect_ready(const nlohmann::json& states) {
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), kReady) << states.dump();
  for (const auto& state : states) EXPECT_FALSE(state.contains("reason")) << states.dump();
}

class InstrumentRenderHost : public ::testing::Test {
 protected:
  nlohmann::json run(bool bad_kick) {
    std::string args = "renders '" + dir_.path().string() + "' '" + oracles::electric_synth_folder() + "'";
    if (bad_kick) args += " badkick";
    return peer(args, host_.port());
  }
  tarvik_test::TempDir dir_;
  tarvik_test::HostProcess host_{{"--audio", "--instrument-bank", tarvik_soundfont::testkit::timgm6mb_path()}};
};

TEST_F(InstrumentRenderHost, DrumOraAndGmTracksRenderAsTheirOraclesSay) {
  const nlohmann::json r = run(false);
  ASSERT_TRUE(r.contains("frames")) << r.dump();
  expect_ready(r["allKitStates"]);

  // Drums: the kit's samples as `flac -d` decodes them, bit for bit, on both channels.
  ASSERT_EQ(r["frames"]["drum"], 60000) << r.dump();
  const Channels drum = read_render(dir_ / "drum.f32", 60000);
  const std::vector<float> expected = oracles::expected_three_hits(60000);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(drum.left[i], drum.right[i]) << i;
    ASSERT_EQ(drum.left[i], expected[i]) << i;
  }

  // "ora": silent until the block at 24,064, then its 220 Hz sine at 0.5 x cos(pi/4).
  ASSERT_EQ(r["frames"]["ora"], 96000) << r.dump();
  const Channels ora = read_render(dir_ / "ora.f32", 96000);
  const auto m = oracles::measure_ora_sine(ora.left, ora.right);
  EXPECT_GE(m.first.value_or(0), 24064U);
  EXPECT_TRUE(m.channels_equal);
  EXPECT_NEAR(m.peak, 0.35355, 0.35355 * 0.005);
  EXPECT_NEAR(m.crossings_per_second, 440.0, 1.0);

  // "gm-player": sound from the block at 24,064, at FluidSynth's pitch for that note.
  ASSERT_EQ(r["frames"]["gm"], 72000) << r.dump();
  const Channels gm = read_render(dir_ / "gm.f32", 72000);
  const auto first = oracles::first_sound(gm.left);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 24064U);
  EXPECT_LT(*first, 24064U + 512U);
  const double ours = oracles::fundamental(gm.left, 28864, 48064);
  EXPECT_NEAR(ours, 440.0, 4.4);
  const double theirs =
      oracles::fluidsynth_fundamental(tarvik_soundfont::testkit::timgm6mb_path(), 69, 102, 480, 960);
  EXPECT_NEAR(ours, theirs, theirs * 0.002) << "FluidSynth " << theirs;
}

// Other bytes under the kick's pinned id: the kit is still ready (the file is there), but
// the kick is not the pinned sample and is not played.
TEST_F(InstrumentRenderHost, AKickThatDiffersFromItsPinIsSilent) {
  const nlohmann::json r = run(true);
  ASSERT_TRUE(r.contains("frames")) << r.dump();
  expect_ready(r["allKitStates"]);
  ASSERT_EQ(r["frames"]["drum"], 4800) << r.dump();
  const Channels drum = read_render(dir_ / "drum.f32", 4800);
  for (std::size_t i = 0; i < 2400; ++i) {
    ASSERT_EQ(drum.left[i], 0.0F) << i;
    ASSERT_EQ(drum.right[i], 0.0F) << i;
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
