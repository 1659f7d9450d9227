// Instrument previews on JACK: the real engine host in audio mode on a JACK server with the
// dummy driver, TimGM6mb mounted, the transport stopped; an independent client
// (instrument_peer.py) plays previews on an "ora", a "gm-player" and a drum track while
// its JACK recorder (jack_recorder.py) records the engine's output ports.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "real_banks.hpp"
#include "support/host_process.hpp"
#include "support/instrument_oracles.hpp"
#include "support/jack_server.hpp"
#include "support/recorded_audio.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace oracles = tarvik_test::instrument_oracles;
namespace recorded_audio = tarvik_test::recorded_audio;
using recorded_audio::peak;

const auto& run = tarvik_test::run_command;

nlohmann::json json_of(const std::pair<int, std::string>& r) {
  EXPECT_EQ(r.first, 0) << r.second;
  auto parsed = nlohmann::json::parse(r.second, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// The previews are posted while the server freewheels and the recorder holds the graph,
// so each sounds from the start of a period the peer knows (instrument_peer.py); the
// recording must then be the engine's offline render of clips holding the same notes at
// the same frames, sample for sample, whatever the machine's load.
TEST(InstrumentJack, PreviewsSoundOnTheJackOutputs) {
  tarvik_engine_host::test_support::JackServer jack(48000, 128);
  ASSERT_TRUE(jack.ok());
  tarvik_test::TempDir dir;
  tarvik_test::HostProcess host({"--audio", "--instrument-bank", tarvik_soundfont::testkit::timgm6mb_path()},
                                {"TARVIK_SIM_AUDIO_DRIVER=jack"});
  const nlohmann::json played =
      json_of(run("/usr/bin/python3 " + std::string(TARVIK_SOURCE_DIR) +
                  "/packages/engine-host/tests/host/instrument_peer.py previews " + std::to_string(host.port()) +
                  " '" + dir.path().string() + "' '" + oracles::electric_synth_folder() + "'"));
  ASSERT_TRUE(played.contains("at")) << played.dump();
  // The kit is prepared before the previews start.
  ASSERT_FALSE(played["kitStates"].empty()) << played.dump();
  EXPECT_EQ(played["kitStates"].back()["state"]["status"], "ready") << played.dump();
  // Every period the server ran while the recorder listened was recorded, in order.
  EXPECT_EQ(played["jumps"], nlohmann::json::array()) << played.dump();

  // The meters of the "ora" track while its note was held: the 220 Hz sine's peak.
  ASSERT_FALSE(played["oraPeaks"].empty()) << played.dump();
  for (const auto& pair : played["oraPeaks"]) {
    EXPECT_NEAR(pair[0].get<double>(), 0.354, 0.354 * 0.01) << played.dump();
    EXPECT_NEAR(pair[1].get<double>(), 0.354, 0.354 * 0.01) << played.dump();
  }

  const std::vector<float> recorded = recorded_audio::read_floats((dir / "recorded.f32").string());
  const std::vector<float> rendered = recorded_audio::read_floats((dir / "rendered.f32").string());
  const std::size_t frames = played["recordedFrames"].get<std::size_t>();
  ASSERT_EQ(recorded.size(), 2 * frames);
  ASSERT_EQ(played["renderedFrames"].get<std::size_t>(), frames) << played.dump();
  ASSERT_EQ(rendered.size(), 2 * frames);
  // Each preview sounded from its period on (silence before the first), and from then on
  // the recording is the render, but for the first 0.2 s of the first "ora" note: the
  // engine built that instance before the session gave it its master volume, which it
  // glides to while it first sounds (10 ms one-pole), whereas the render's instance is
  // built with it.
  const auto at = [&](const char* name) { return played["at"][name].get<std::size_t>() * 128; };
  EXPECT_EQ(peak(recorded, 0, at("oraOn")), 0.0F) << played.dump();
  for (const char* name : {"oraOn", "gmOn", "drumOn"}) {
    EXPECT_GT(peak(recorded, at(name), at(name) + 1280), 0.01F) << name << " " << played.dump();
  }
  const std::size_t settled = at("oraOn") + 9600;
  EXPECT_LE(recorded_audio::largest_difference(recorded, settled, rendered, settled, frames - settled), 1e-6F)
      << played.dump();
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
