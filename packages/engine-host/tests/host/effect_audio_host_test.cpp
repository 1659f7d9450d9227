// Effect notices, device states and telemetry in audio mode: the real engine host started
// with "--audio" on the simulated default device (timer driver), spoken to by an
// independent client (effect_audio_peer.py, python3-websockets). Standard error carries
// the notices' lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/host_process.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using nlohmann::json;
using tarvik_test::HostProcess;

const auto& run = tarvik_test::run_command;

// One scenario of the independent peer against `port`; its "steps" object.
json peer(const std::string& scenario, std::uint16_t port, const std::string& arg = "") {
  // Debian's interpreter, which has python3-websockets (another python3 may come first).
  const auto [status, out] = run("/usr/bin/python3 " + std::string(TARVIK_SOURCE_DIR) +
                                 "/packages/engine-host/tests/host/effect_audio_peer.py " + scenario + " " +
                                 std::to_string(port) + (arg.empty() ? "" : " '" + arg + "'"));
  EXPECT_EQ(status, 0) << out;
  const json parsed = json::parse(out, nullptr, false);
  return parsed.is_discarded() || !parsed.contains("steps") ? json::object() : parsed["steps"];
}

// Standard error up to and including the connection's teardown line.
std::vector<std::string> lines_until_connection_end(HostProcess& host) {
  std::vector<std::string> lines;
  while (auto line = host.next_err_line()) {
    lines.push_back(*line);
    if (line->starts_with("engine-host: connection ended, ")) break;
  }
  return lines;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The events of one step whose "type" is `type`.
std::vector<json> of_type(const json& steps, const std::string& step, const std::string& type) {
  std::vector<json> out;
  if (!steps.contains(step)) return out;
  for (const json& event : steps[step]) {
    if (event.value("type", "") == type) out.push_back(event);
  }
  return out;
}

// One host for the suite: audio mode serves one connection after another, each with its
// own sources, assets and session, and every test reads standard error up to the end of
// its own connection.
class EffectAudioMode : public testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = new HostProcess({"--audio"}); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static HostProcess& host() { return *host_; }

 private:
  static inline HostProcess* host_ = nullptr;
};

std::string fixture(const std::string& name) {
  return (std::filesystem::path(TARVIK_NAM_FIXTURES) / name).string();
}

// A neural amp naming a model that is not resident: one notice and one line, not repeated
// by a later document; the model registered makes the effect ready; a malformed model is
// refused with its line and a "failed" device state carrying the reason.
TEST_F(EffectAudioMode, AmpModelNoticesAndDeviceStates) {
  const json steps = peer("amp", host().port(), fixture("wavenet.nam"));
  const auto lines = lines_until_connection_end(host());

  const json not_resident = json::parse(R"({"type":"engine-notice","reason":{"code":"amp-model-not-resident",
      "message":"amp model 'm1' is not resident","details":{"effectId":"a1","modelId":"m1"}}})");
  EXPECT_EQ(of_type(steps, "apply", "engine-notice"), std::vector<json>{not_resident}) << steps.dump();
  EXPECT_EQ(of_type(steps, "applyAgain", "engine-notice"), std::vector<json>{}) << steps.dump();
  EXPECT_EQ(count_of(lines, "engine-host: neural amp names model 'm1', which is not resident; the stage renders dry "
                            "and the rest of its chain still runs (#4428)"),
            1u)
      << joined(lines);

  const json ready = json::parse(R"({"type":"effect-device-state","effectId":"a1","state":"ready",
      "nativeSampleRate":48000})");
  EXPECT_EQ(of_type(steps, "registerM1", "effect-device-state"), std::vector<json>{ready}) << steps.dump();
  EXPECT_EQ(of_type(steps, "registerM1", "engine-notice"), std::vector<json>{}) << steps.dump();

  EXPECT_EQ(count_of(lines, "engine-host: neural amp model 'm2' was refused (amp-model-malformed-json): amp model "
                            "is not readable .nam JSON; the stage renders dry and the rest of its chain still runs "
                            "(#4428)"),
            1u)
      << joined(lines);
  const json failed = json::parse(R"({"type":"effect-device-state","effectId":"a1","state":"failed",
      "reason":{"code":"amp-model-malformed-json","message":"amp model is not readable .nam JSON"}})");
  const auto states = of_type(steps, "registerM2", "effect-device-state");
  ASSERT_FALSE(states.empty()) << steps.dump();
  EXPECT_EQ(states.back(), failed) << steps.dump();
}

// A neural amp naming a cab impulse response that is not resident, then a 3-channel one.
TEST_F(EffectAudioMode, CabImpulseResponseNotices) {
  tarvik_test::TempDir dir;
  const std::string wav = (dir.path() / "c1.wav").string();
  ASSERT_EQ(run("sox -n -r 48000 -c 3 -b 16 '" + wav + "' synth 0.01 sine 440 2>&1").first, 0);
  const json steps = peer("cab", host().port(), wav);
  const auto lines = lines_until_connection_end(host());

  const json not_resident = json::parse(R"({"type":"engine-notice","reason":{"code":"cab-ir-not-resident",
      "message":"cab impulse response 'c1' is not resident","details":{"effectId":"a1","cabIrId":"c1"}}})");
  EXPECT_EQ(of_type(steps, "apply", "engine-notice"), std::vector<json>{not_resident}) << steps.dump();
  EXPECT_EQ(count_of(lines, "engine-host: neural amp 'a1' names cab impulse response 'c1', which is not resident; "
                            "the cabinet renders dry and the rest of its chain still runs (#4478)"),
            1u)
      << joined(lines);
  EXPECT_EQ(count_of(lines, "engine-host: neural amp 'a1' was refused its cab impulse response 'c1' "
                            "(ir-unsupported-channel-count): cab impulse response has 3 channels; only mono and "
                            "stereo are supported; the cabinet renders dry and the rest of its chain still runs "
                            "(#4478)"),
            1u)
      << joined(lines);
  const auto refusals = of_type(steps, "registerC1", "engine-notice");
  ASSERT_EQ(refusals.size(), 1u) << steps.dump();
  EXPECT_EQ(refusals[0]["reason"]["code"], "ir-unsupported-channel-count");
}

// The compressor's gain reduction on a steady -12 dBFS square reaches the page while
// watched (-9 dB on the static curve: threshold -24, ratio 4), and stops once unwatched.
TEST_F(EffectAudioMode, CompressorTelemetryWhileWatched) {
  const json steps = peer("telemetry", host().port());
  lines_until_connection_end(host());
  ASSERT_TRUE(steps.contains("watched")) << steps.dump();
  std::size_t late = 0;
  for (const json& at_event : steps["watched"]) {
    const json& event = at_event[1];
    ASSERT_EQ(event["trackId"], "t1");
    ASSERT_EQ(event["effectId"], "fx1");
    ASSERT_EQ(event["values"].size(), 1u) << event.dump();
    if (at_event[0].get<double>() < 0.8) continue;  // the attack and the first windows
    ++late;
    EXPECT_NEAR(event["values"]["gainReductionDb"].get<double>(), -9.0, 0.01) << event.dump();
  }
  EXPECT_GE(late, 2u) << steps.dump();
  EXPECT_EQ(steps["unwatched"], json::array()) << steps.dump();
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
