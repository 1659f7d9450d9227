// Single instance and restart, each launch a process of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/gui_harness.hpp"

namespace {

using namespace std::chrono_literals;

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool wait_file(const std::string& path, const std::string& text, std::chrono::milliseconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (read_all(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

const std::string kProbe = std::string(TARVIK_BIN_DIR) + "/framework_instance_probe";

TEST(FrameworkInstance, SecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
  gui_test::ensure_display();
  const std::string log = std::filesystem::temp_directory_path() / ("tarvik-instance-" + std::to_string(getpid()));
  std::filesystem::remove(log);
  ASSERT_EQ(gui_test::shell(kProbe + " " + log + " primary &"), 0);
  ASSERT_TRUE(wait_file(log, "ready ")) << read_all(log);
  const int status = gui_test::shell("cd /tmp && " + kProbe + " " + log + " primary one 'two words'");
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(wait_file(log, "exit\n")) << read_all(log);
  const std::string text = read_all(log);
  // The second process started nothing of its own (no "ready" of its own) and its
  // arguments and directory reached the first.
  EXPECT_EQ(text.find("ready "), text.rfind("ready ")) << text;
  EXPECT_NE(text.find("second " + log + " primary one two words cwd=/tmp\n"), std::string::npos) << text;
  std::filesystem::remove(log);
}

TEST(FrameworkInstance, RestartRunsTheExitCallbackOnceThenTheSameArguments) {
  gui_test::ensure_display();
  const std::string log = std::filesystem::temp_directory_path() / ("tarvik-restart-" + std::to_string(getpid()));
  std::filesystem::remove(log);
  unsetenv("TARVIK_PROBE_RESTARTED");
  EXPECT_EQ(gui_test::shell(kProbe + " " + log + " restart a b"), 0);
  EXPECT_EQ(read_all(log), "first\nexit\nagain a b\nexit\n");
  std::filesystem::remove(log);
}

}  // namespace
