// Single instance and restart, each launch a process of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/gui_harness.hpp"

namespace {

using namespace std::chrono_literals;

using gui_test::read_all;

// Sockets listening on port 44631 (IPv4 and IPv6), from the kernel's tables.
int listeners_on_44631() {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_all(table));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // The kernel prints ports in hexadecimal, and AE57 is 44631 (174 * 256 + 87); state 0A is a
      // listening socket, so established connections on the port are not counted.
      if (local.ends_with(":AE57") && state == "0A") ++n;
    }
  }
  return n;
}

bool wait_file(const std::string& path, const std::string& text, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The file is read before the clock is checked, so text already in the log succeeds at once,
  // even with a zero timeout.
  while (read_all(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

const std::string kProbe = std::string(TARVIK_BIN_DIR) + "/gui_probe";

TEST(FrameworkInstance, SecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
  gui_test::ensure_display();
  const std::string log = std::filesystem::temp_directory_path() / ("tarvik-instance-" + std::to_string(getpid()));
  // The probe only appends, so lines left by an earlier run with the same process id would satisfy
  // the waits below.
  std::filesystem::remove(log);
  // The trailing & lets the shell return while the probe runs on; its 0 says nothing about the
  // probe, hence the wait for "ready ".
  ASSERT_EQ(gui_test::shell(kProbe + " " + log + " primary &"), 0);
  ASSERT_TRUE(wait_file(log, "ready ")) << read_all(log);
  ASSERT_EQ(listeners_on_44631(), 1);
  // Run from /tmp so that the logged directory can only be the second launch's own.
  EXPECT_EQ(gui_test::shell("cd /tmp && " + kProbe + " " + log + " primary one 'two words'"), 0);
  ASSERT_TRUE(wait_file(log, "second ")) << read_all(log);
  // The second launch ended without starting anything of its own: no "ready" of its own,
  // the first one's listener the only one; its arguments and directory reached the first.
  EXPECT_EQ(listeners_on_44631(), 1);
  EXPECT_EQ(gui_test::shell(kProbe + " " + log + " primary stop"), 0);
  ASSERT_TRUE(wait_file(log, "exit\n")) << read_all(log);
  const std::string text = read_all(log);
  // First and last match at the same position means exactly one "ready ", since the wait above has
  // already found one.
  EXPECT_EQ(text.find("ready "), text.rfind("ready ")) << text;
  EXPECT_EQ(text.find("no listener"), std::string::npos) << text;
  EXPECT_NE(text.find("second " + log + " primary one two words cwd=/tmp\n"), std::string::npos) << text;
  std::filesystem::remove(log);
}

TEST(FrameworkInstance, RestartRunsTheExitCallbackOnceThenTheSameArguments) {
  gui_test::ensure_display();
  const std::string log = std::filesystem::temp_directory_path() / ("tarvik-restart-" + std::to_string(getpid()));
  std::filesystem::remove(log);
  // The probe inherits this environment; with the variable set, its first run would already take
  // the "again" branch.
  unsetenv("TARVIK_PROBE_RESTARTED");
  // No & here: the log is read straight afterwards without polling, so the command must not return
  // before the restarted run has written its last line.
  EXPECT_EQ(gui_test::shell(kProbe + " " + log + " restart a b"), 0);
  EXPECT_EQ(read_all(log), "first\nexit\nagain a b\nexit\n");
  std::filesystem::remove(log);
}

}  // namespace
