// A JACK server that stops answering (SIGSTOP) never blocks the engine host past the
// deadline of one libjack call: the start-up probe gives up and the port line comes, and
// a connection's bring-up gives up, releases the audio connection's busy flag and leaves
// later connections to be served (and refused for want of a device), each with its line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/host_process.hpp"
#include "support/jack_server.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_test::HostProcess;

const std::string kStalled =
    "engine-host: the JACK server did not answer the probe of its devices within 10 s; its clients are "
    "abandoned "
    "and its devices are gone";

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

nlohmann::json unanswered(std::uint16_t port) {
  const auto [status, out] = tarvik_test::run_command(
      "/usr/bin/python3 " + std::string(TARVIK_SOURCE_DIR) +
      "/packages/engine-host/tests/host/audio_peer.py unanswered " + std::to_string(port));
  EXPECT_EQ(status, 0) << out;
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// Without a setting the start-up probe asks the default server: a stopped one costs the
// deadline, then the simulated devices serve.
TEST(AudioModeJackStall, AStoppedServerAtStartUpCostsOnlyTheDeadline) {
  tarvik_engine_host::test_support::JackServer jack(48000, 128);
  ASSERT_TRUE(jack.ok());
  ASSERT_EQ(::kill(jack.pid(), SIGSTOP), 0);
  HostProcess host({"--audio"}, {"TARVIK_SIM_AUDIO_DRIVER"});
  EXPECT_EQ(host.port_line().substr(0, 8), "{\"port\":");
  std::vector<std::string> lines;
  while (auto line = host.next_err_line()) {
    lines.push_back(*line);
    if (line->starts_with("engine-host: audio platform: ")) break;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{kStalled,
                                             "engine-host: audio platform: the simulated devices: no JACK "
                                             "server answered the start-up probe (no setting)"}))
      << joined(lines);
  ASSERT_EQ(::kill(jack.pid(), SIGCONT), 0);
}

// The server stops once the host is up: the first connection's bring-up gives up after
// the deadline (the page's opening fails) and frees the audio connection, so the next
// connection is served, and refused for want of a device rather than for a busy host.
TEST(AudioModeJackStall, AStoppedServerReleasesTheConnectionForTheNext) {
  tarvik_engine_host::test_support::JackServer jack(48000, 128);
  ASSERT_TRUE(jack.ok());
  HostProcess host({"--audio"}, {"TARVIK_SIM_AUDIO_DRIVER=jack"});
  const std::uint16_t port = host.port();
  ASSERT_EQ(::kill(jack.pid(), SIGSTOP), 0);
  for (int round = 0; round < 2; ++round) {
    const nlohmann::json opened = unanswered(port);
    EXPECT_EQ(opened.value("opened", true), false) << round << ": " << opened.dump();
  }
  std::vector<std::string> lines;
  int ended = 0;
  while (auto line = host.next_err_line()) {
    lines.push_back(*line);
    if (line->starts_with("engine-host: audio connection ended: ") && ++ended == 2) break;
  }
  EXPECT_EQ(ended, 2) << joined(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kStalled), 1) << joined(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("engine-host: --audio serves one connection at a time; refusing another")),
            0)
      << joined(lines);
  ASSERT_EQ(::kill(jack.pid(), SIGCONT), 0);
  EXPECT_EQ(::kill(host.pid(), 0), 0);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
