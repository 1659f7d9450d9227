// Audio mode end to end: the real engine host started with "--audio" on the simulated
// platform (timer driver) and on a JACK server with the dummy driver, spoken to by an
// independent client (audio_peer.py, python3-websockets). Standard error carries the
// bring-up and teardown lines. On JACK, the peer's recorder (jack_recorder.py) records what
// the engine plays with the server freewheeling, period by period, so what it records is
// exactly what the engine rendered, whatever the machine's load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/host_process.hpp"
#include "support/jack_server.hpp"
#include "support/recorded_audio.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_test::HostProcess;

const auto& run = tarvik_test::run_command;

// Polls `done` every 20 ms until it holds or a minute has passed; whether it held.
template <typename Done>
bool within_a_minute(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// JACK's command-line clients block while a server does not answer: each runs under
// timeout(1).
const std::string kJackTool = "timeout 60 ";

// The independent peer: one scenario against `port`; its JSON answer.
nlohmann::json peer(const std::string& scenario, std::uint16_t port, const std::string& args = "") {
  // Debian's interpreter, which has python3-websockets (another python3 may come first).
  const auto [status, out] = run("/usr/bin/python3 " + std::string(TARVIK_SOURCE_DIR) +
                                 "/packages/engine-host/tests/host/audio_peer.py " + scenario + " " +
                                 std::to_string(port) + " " + args);
  EXPECT_EQ(status, 0) << out;
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// Standard error up to and including the connection's last teardown line (or the line
// of a connection that ended with a fault).
std::vector<std::string> lines_until_connection_end(HostProcess& host) {
  std::vector<std::string> lines;
  while (auto line = host.next_err_line()) {
    lines.push_back(*line);
    if (line->starts_with("engine-host: connection ended, ") || line->starts_with("engine-host: audio connection ended"))
      break;
  }
  return lines;
}

bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A device table file with one device of `inputs` inputs and 2 outputs; `input_signal`
// is the device's "input" member (none when empty).
std::filesystem::path write_table(const tarvik_test::TempDir& dir, int inputs, const std::string& input_signal) {
  const std::filesystem::path path = dir.path() / "devices.json";
  std::ofstream(path) << R"({"devices": [{"uid": "SimBuiltIn", "name": "Sim Built-in Audio", "inputChannels": )"
                      << inputs << R"(, "outputChannels": 2, "sampleRate": 48000, "bufferFrames": 128)"
                      << (input_signal.empty() ? "" : R"(, "input": )" + input_signal) << R"(}], "defaultInput": )" << (inputs > 0 ? R"("SimBuiltIn")" : "null")
                      << R"(, "defaultOutput": "SimBuiltIn"})";
  return path;
}

struct LinesCase {
  std::string name;
  std::vector<std::string> args;
  int inputs = 2;  // < 0: the platform's default table
  // Lines that must come, in this order, the last one ending the connection.
  std::vector<std::string> in_order;
  std::vector<std::string> absent;  // line prefixes that must not come
  friend void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }
};

class AudioModeLines : public testing::TestWithParam<LinesCase> {};

// Connect, handshake and close: the bring-up's lines, then the teardown's, in order,
// and the host stays up for the next connection.
TEST_P(AudioModeLines, ConnectionPrintsItsBringUpAndTeardownInOrder) {
  const LinesCase& c = GetParam();
  tarvik_test::TempDir dir;
  std::vector<std::string> env;
  if (c.inputs >= 0) env.push_back("TARVIK_SIM_AUDIO_DEVICES=" + write_table(dir, c.inputs, "").string());
  HostProcess host(c.args, env);
  const std::uint16_t port = host.port();
  for (int round = 0; round < 2; ++round) {
    peer("close", port);
    const auto lines = lines_until_connection_end(host);
    std::size_t at = 0;
    for (const auto& line : lines) {
      if (at < c.in_order.size() && line == c.in_order[at]) ++at;
    }
    EXPECT_EQ(at, c.in_order.size()) << "round " << round << ":\n" << joined(lines);
    if (!lines.empty()) {
      EXPECT_EQ(lines.back(), c.in_order.back());
    }
    for (const auto& prefix : c.absent) EXPECT_FALSE(has_line_starting(lines, prefix)) << prefix;
  }
}

const std::string kEnded = "engine-host: connection ended, 0 dropped event(s)";
const std::string kDeviceLine = "engine-host: audio device Sim Built-in Audio at 48000 Hz, 2 channel(s)";

INSTANTIATE_TEST_SUITE_P(
    SimulatedDevice, AudioModeLines,
    testing::Values(
        LinesCase{"Duplex",
                  {"--audio"},
                  -1,
                  {"engine-host: duplex granted 128 frames, covering both directions because it is one callback; "
                   "output latency 176 frames (3.7 ms) [device 32 frames, safety offset 16 frames, stream 0 frames, "
                   "buffer 128 frames, total 176 frames]; 0 refused block(s)",
                   "engine-host: capture buffer 128 frames, 0 dropped input frame(s), input-vs-output drift not "
                   "applicable (single clock)",
                   kEnded},
                  {"engine-host: audio connection ended", "engine-host: audio device "}},
        LinesCase{"NoDuplex",
                  {"--audio", "--no-duplex"},
                  -1,
                  {kDeviceLine, "engine-host: output latency 176 frames (3.7 ms)", kEnded},
                  {"engine-host: duplex", "engine-host: capture buffer", "engine-host: audio connection ended"}},
        // An output without input: the duplex probe falls back, playback goes on without
        // recording.
        LinesCase{"OutputOnly",
                  {"--audio"},
                  0,
                  {kDeviceLine, "engine-host: no default input device; recording is unavailable this connection",
                   "engine-host: output latency 176 frames (3.7 ms)", kEnded},
                  {"engine-host: capture buffer", "engine-host: audio connection ended"}}),
    [](const testing::TestParamInfo<LinesCase>& info) { return info.param.name; });

// A device table the platform cannot read: one line saying why, then the refusal as with
// no device.
TEST(AudioModeStartUp, AnUnreadableDeviceTableRefusesLikeNoDevice) {
  const auto f = tarvik_test::run_engine_host({"--audio"}, {"TARVIK_SIM_AUDIO_DEVICES=/nonexistent/table.json"});
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err,
            "engine-host: audio platform unavailable: device table /nonexistent/table.json cannot be read\n"
            "engine-host: --audio has no usable output device, refusing to announce a port: NoOutputDevice\n");
}

// The tone looped back into the input: a one-second take of the 440 Hz tone at 0.15.
TEST(AudioModeRecording, RecordsTheLoopedBackToneOnTheSimulatedDevice) {
  tarvik_test::TempDir dir;
  HostProcess host({"--audio", "--tone"},
                   {"TARVIK_SIM_AUDIO_DEVICES=" + write_table(dir, 2, R"({"signal": "loopback"})").string()});
  const nlohmann::json r = peer("record", host.port());
  ASSERT_TRUE(r.contains("frameCount")) << r.dump();
  // The peer stops the take after a second of its own clock; a busy machine only lengthens it.
  EXPECT_GE(r["frameCount"].get<double>(), 45600.0) << r.dump();
  EXPECT_EQ(r["channels"], 2);
  EXPECT_NEAR(r["maxPeak"].get<double>(), 0.15, 0.001) << r.dump();
  for (const auto& half : r["peakHalves"]) EXPECT_TRUE(half == 0x30CC || half == 0x30CD) << half;
  for (const auto& rate : r["crossingsPerSecond"]) EXPECT_NEAR(rate.get<double>(), 880.0, 4.0) << r.dump();
  EXPECT_TRUE(has_line_starting(lines_until_connection_end(host), "engine-host: capture buffer 128 frames, 0 dropped"));
}

class AudioModeTableInput : public testing::TestWithParam<const char*> {};

// The device table's input signal (a 440 Hz sine at 0.25) is what a take holds, through
// the duplex unit and through the separate input stream alike.
TEST_P(AudioModeTableInput, RecordsTheTablesInputSignal) {
  tarvik_test::TempDir dir;
  const std::string table =
      write_table(dir, 2, R"({"signal": "sine", "frequency": 440, "amplitude": 0.25})").string();
  HostProcess host({"--audio", GetParam()}, {"TARVIK_SIM_AUDIO_DEVICES=" + table});
  const nlohmann::json r = peer("record", host.port());
  ASSERT_TRUE(r.contains("frameCount")) << r.dump();
  // The peer stops the take after a second of its own clock; a busy machine only lengthens it.
  EXPECT_GE(r["frameCount"].get<double>(), 45600.0) << r.dump();
  EXPECT_NEAR(r["maxPeak"].get<double>(), 0.25, 0.001) << r.dump();
  for (const auto& rate : r["crossingsPerSecond"]) EXPECT_NEAR(rate.get<double>(), 880.0, 4.0) << r.dump();
}

INSTANTIATE_TEST_SUITE_P(BothCapturePaths, AudioModeTableInput, testing::Values("--duplex", "--no-duplex"));

// Without any setting and no JACK server answering, the platform is the simulated one,
// and the start-up lines say so.
TEST(AudioModeStartUp, WithoutASettingOrAServerThePlatformIsSimulated) {
  HostProcess host({"--audio"}, {"TARVIK_SIM_AUDIO_DRIVER",
                                 "JACK_DEFAULT_SERVER=tarvik-no-server-" + std::to_string(::getpid())});
  peer("close", host.port());
  const std::vector<std::string> lines = lines_until_connection_end(host);
  EXPECT_TRUE(has_line_starting(
      lines, "engine-host: audio platform: the simulated devices: no JACK server answered the start-up probe"))
      << joined(lines);
  EXPECT_TRUE(has_line_starting(lines, "engine-host: duplex granted 128 frames")) << joined(lines);
}

namespace recorded_audio = tarvik_test::recorded_audio;

// The engine's tone, recorded: both channels equal, every sample following the 440 Hz
// recurrence y[n+1] = 2 cos(w) y[n] - y[n-1] across every period boundary (a dropped,
// repeated or torn period breaks it by far more than float rounding), at amplitude 0.15.
void expect_the_tone(const std::vector<float>& x, const std::string& what) {
  ASSERT_GE(x.size(), 2u * 48000) << what;
  const double k = 2.0 * std::cos(2.0 * M_PI * 440.0 / 48000.0);
  double worst = 0.0, top = 0.0, apart = 0.0;
  for (std::size_t n = 0; 2 * n + 1 < x.size(); ++n) {
    apart = std::max(apart, static_cast<double>(std::fabs(x[2 * n] - x[2 * n + 1])));
    top = std::max(top, static_cast<double>(std::fabs(x[2 * n])));
    if (n >= 2) worst = std::max(worst, std::fabs(x[2 * n] - (k * x[2 * n - 2] - x[2 * n - 4])));
  }
  EXPECT_EQ(apart, 0.0) << what;
  EXPECT_LT(worst, 1e-6) << what;
  EXPECT_NEAR(top, 0.15, 1e-4) << what;
}

// The page's clock follows the device: rate 1 while playing, positions moving, never
// ahead of the wall clock by more than 2 % and never going back. (The dummy driver
// without real-time scheduling falls behind the wall clock on a loaded machine, by as
// much as the machine is busy, and the position rightly follows the frames it played.)
void expect_clock_follows_the_device(const nlohmann::json& played) {
  ASSERT_TRUE(played.contains("clockRates")) << played.dump();
  EXPECT_NE(std::find(played["clockRates"].begin(), played["clockRates"].end(), 1), played["clockRates"].end());
  const auto& positions = played["positions"];
  ASSERT_GE(positions.size(), 10u) << played.dump();
  const double wall = positions.back()[0].get<double>() - positions.front()[0].get<double>();
  const double moved = positions.back()[1].get<double>() - positions.front()[1].get<double>();
  ASSERT_GT(wall, 2.0);
  EXPECT_LE(moved / wall, 1.02) << played.dump();
  EXPECT_GT(moved, 0.0) << played.dump();
  for (std::size_t i = 1; i < positions.size(); ++i) {
    EXPECT_GE(positions[i][1].get<double>(), positions[i - 1][1].get<double>()) << i;
  }
}

struct JackChoice {
  std::string setting;  // the driver entry of the host's environment
  std::string line;     // the start-up line that names the platform
  friend void PrintTo(const JackChoice& c, std::ostream* os) { *os << c.setting; }
};

class AudioModeJackTone : public testing::TestWithParam<JackChoice> {};

// On JACK, named by the setting or found without one (the private server is the
// default server of this process's environment): the tone through the duplex unit. The
// page's clock follows the server in real time; then the peer records a second of the
// engine's output ports, which must be the tone without a break.
TEST_P(AudioModeJackTone, PlaysAnUnbrokenToneAndTearsDownWithTheServersLatency) {
  tarvik_engine_host::test_support::JackServer jack(48000, 128);
  ASSERT_TRUE(jack.ok());
  tarvik_test::TempDir dir;
  HostProcess host({"--audio", "--tone"}, {GetParam().setting});
  const std::string recorded = (dir.path() / "tone.f32").string();
  const nlohmann::json played = peer("play", host.port(), "3.5 '" + recorded + "'");
  expect_clock_follows_the_device(played);
  EXPECT_EQ(played.value("jumps", nlohmann::json()), nlohmann::json::array()) << played.value("jumps", nlohmann::json());
  const auto lines = lines_until_connection_end(host);
  EXPECT_TRUE(has_line_starting(lines, GetParam().line)) << joined(lines);
  EXPECT_TRUE(has_line_starting(lines, "engine-host: duplex granted 128 frames")) << joined(lines);
  // The duplex unit refuses a block only when the device hands it a malformed one, never
  // for being late: none, however busy the machine.
  EXPECT_NE(joined(lines).find("total 256 frames]; 0 refused block(s)"), std::string::npos) << joined(lines);
  expect_the_tone(recorded_audio::read_floats(recorded), played.dump().substr(0, 400));
}

INSTANTIATE_TEST_SUITE_P(
    SettingOrProbe, AudioModeJackTone,
    testing::Values(
        JackChoice{"TARVIK_SIM_AUDIO_DRIVER=jack", "engine-host: audio platform: the JACK server (TARVIK_SIM_AUDIO_DRIVER=jack)"},
        JackChoice{"TARVIK_SIM_AUDIO_DRIVER",
                   "engine-host: audio platform: the JACK server, which answered the start-up probe (no setting)"}),
    [](const testing::TestParamInfo<JackChoice>& info) { return info.index == 0 ? "Setting" : "NoSetting"; });

// On JACK: a session whose one track plays a noise clip made by sox. The page's clock
// follows the device and the track meters show the clip's peaks through the track's pan
// law (the constant-power law for a mono signal: angle (p + 1) pi/4, left cos, right sin,
// times the gain); then the peer stops, and records the engine's output ports from a
// "play" posted while its recorder held the graph: from that period on they carry exactly
// the offline render of the session.
TEST(AudioModeJack, PlaysAClipAsTheOfflineRenderDoes) {
  tarvik_test::TempDir dir;
  const std::string clip = (dir.path() / "noise.wav").string();
  const std::string loud = (dir.path() / "loud.wav").string();
  // White noise driven into clipping (about half its samples at full scale, so every
  // meter period holds the clip's peak), then halved: peak 0.5.
  ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 16 '" + loud + "' synth 6 whitenoise gain 6 2>/dev/null").first, 0);
  ASSERT_EQ(run("sox '" + loud + "' '" + clip + "' vol 0.5 2>/dev/null").first, 0);
  const double gain = 0.8, pan = 0.3;

  tarvik_engine_host::test_support::JackServer jack(48000, 128);
  ASSERT_TRUE(jack.ok());
  HostProcess host({"--audio"}, {"TARVIK_SIM_AUDIO_DRIVER=jack"});
  const std::string raw = (dir.path() / "render.f32").string();
  const std::string recorded_path = (dir.path() / "recorded.f32").string();
  const nlohmann::json played = peer("clip", host.port(),
                                     "'" + clip + "' " + std::to_string(gain) + " " + std::to_string(pan) + " 5 '" +
                                         raw + "' '" + recorded_path + "'");
  expect_clock_follows_the_device(played);
  EXPECT_EQ(played.value("renderFrames", 0), 6 * 48000) << played.dump().substr(0, 400);
  const auto lines = lines_until_connection_end(host);
  EXPECT_NE(joined(lines).find("total 256 frames]; 0 refused block(s)"), std::string::npos) << joined(lines);

  const std::vector<float> recorded = recorded_audio::read_floats(recorded_path);
  const std::vector<float> render = recorded_audio::read_floats(raw);
  ASSERT_EQ(render.size(), 2u * 6 * 48000);

  // Meters: about 60 a second for 5 s, each within 1 % of the clip's peaks through the
  // pan law (the render's peaks; the first two meters that show the clip are still
  // rising).
  double expected[2] = {0, 0};
  for (std::size_t i = 0; i < render.size(); ++i) expected[i % 2] = std::max<double>(expected[i % 2], std::fabs(render[i]));
  const double theta = (pan + 1) * M_PI / 4;
  EXPECT_NEAR(expected[0] / expected[1], std::cos(theta) / std::sin(theta), 1e-5);
  std::vector<nlohmann::json> meters;
  for (const auto& m : played.value("meters", nlohmann::json::array())) {
    if (m[1].get<double>() > 0 || m[2].get<double>() > 0) meters.push_back(m);
  }
  ASSERT_GE(meters.size(), 22u) << played.dump().substr(0, 400);
  for (std::size_t i = 2; i < meters.size(); ++i) {
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(meters[i][1 + c].get<double>(), expected[c], expected[c] * 0.01) << i;
  }


  // The recording: silence until the period the "play" sounded from, then the render.
  EXPECT_EQ(played.value("jumps", nlohmann::json()), nlohmann::json::array()) << played.value("jumps", nlohmann::json());
  const std::size_t from = 128 * played.value("playedFrom", std::size_t{0});
  ASSERT_GE(recorded.size(), 2 * (from + 48000)) << played.dump().substr(0, 400);
  EXPECT_EQ(recorded_audio::peak(recorded, 0, from), 0.0F);
  EXPECT_LE(recorded_audio::largest_difference(recorded, from, render, 0, recorded.size() / 2 - from), 1e-6F);
}

// On JACK with separate streams: the output stream's latency is the server's 256 frames.
TEST(AudioModeJack, SeparateStreamsReportTheServersOutputLatency) {
  tarvik_engine_host::test_support::JackServer jack(48000, 128);
  ASSERT_TRUE(jack.ok());
  HostProcess host({"--audio", "--no-duplex"}, {"TARVIK_SIM_AUDIO_DRIVER=jack"});
  peer("play", host.port(), "0.3");
  const auto lines = lines_until_connection_end(host);
  EXPECT_TRUE(has_line_starting(lines, "engine-host: audio device JACK Server at 48000 Hz, 2 channel(s)"))
      << joined(lines);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "engine-host: output latency 256 frames (5.3 ms)") << joined(lines);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace

namespace {
namespace TARVIK_UNITY_ID {

class AudioModeJackLoss : public testing::TestWithParam<bool> {};

// The JACK server dies mid-connection: separate streams report the stream error; either
// path still tears down with its lines when the page leaves, and the host lives on.
TEST_P(AudioModeJackLoss, AServerKilledMidConnectionStillTearsDown) {
  const bool duplex = GetParam();
  tarvik_engine_host::test_support::JackServer jack(48000, 128);
  ASSERT_TRUE(jack.ok());
  HostProcess host({"--audio", duplex ? "--duplex" : "--no-duplex"}, {"TARVIK_SIM_AUDIO_DRIVER=jack"});
  const std::uint16_t port = host.port();
  auto playing = std::async(std::launch::async, [port] { return peer("play", port, "2.0"); });
  // Once the devices run, the page is served a moment later: the server dies then.
  const std::string running = duplex ? "engine-host: --duplex is running" : "engine-host: audio device JACK Server";
  std::vector<std::string> lines;
  bool runs = false;
  while (auto line = host.next_err_line()) {
    lines.push_back(*line);
    if ((runs = line->starts_with(running))) break;
  }
  ASSERT_TRUE(runs) << "waited for \"" << running << "\" on standard error:\n" << joined(lines);
  // The line comes before the stream is built; on a loaded machine building it may take
  // longer than the moment below, and a server killed then fails the bring-up instead.
  // The stream plays once its ports are connected to the server's.
  ASSERT_TRUE(within_a_minute(
      [] { return !run(kJackTool + "jack_lsp -c 2>/dev/null | grep -E '^ +[^ ]+:out_2$'").second.empty(); }))
      << "the engine's out_2 connected to a server port within a minute";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  jack.stop();
  playing.get();
  for (auto& line : lines_until_connection_end(host)) lines.push_back(std::move(line));
  const bool stream_error = has_line_starting(lines, "engine-host: audio stream error: ");
  EXPECT_EQ(stream_error, !duplex) << joined(lines);
  EXPECT_TRUE(has_line_starting(lines, duplex ? "engine-host: duplex granted 128 frames"
                                              : "engine-host: output latency "))
      << joined(lines);
  EXPECT_FALSE(has_line_starting(lines, "engine-host: audio connection ended")) << joined(lines);
  EXPECT_EQ(::kill(host.pid(), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, AudioModeJackLoss, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Duplex" : "SeparateStreams";
                         });

}  // namespace TARVIK_UNITY_ID
}  // namespace
