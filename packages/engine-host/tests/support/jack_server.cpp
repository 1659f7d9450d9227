/*
 * Runs a jackd child process for a test and makes it the server that JACK clients of this process
 * find by default. The constructor sets the environment, spawns the child and then polls the audio
 * device layer until a device shows up. stop() ends and reaps the child, and the destructor calls
 * it too, so stopping early is allowed.
 */
#include "jack_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_devices.hpp"

extern char** environ;

namespace tarvik_engine_host::test_support {
namespace {

using namespace std::chrono_literals;

// How long the server is awaited to come up, and to end on SIGTERM: far more than either
// takes on a loaded machine.
constexpr auto kServerWait = 60s;

// The condition is tested before the clock, so success is still noticed after the last sleep even
// when the limit has just passed.
template <typename Done>
bool poll_until(Done done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

JackServer::JackServer(unsigned rate, unsigned period) {
  name_ = "tarvik-eh-test-" + std::to_string(::getpid());
  ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  std::vector<std::string> args = {"jackd", "--no-realtime", "-n", name_, "-d", "dummy",
                                   "-r", std::to_string(rate), "-p", std::to_string(period)};
  // These pointers refer into the strings of `args`, which must stay alive and unchanged until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error instead of setting errno. The pid is reset so that stop()
  // signals nothing; this path leaves ok() false without recording a test failure.
  if (spawned != 0) {
    pid_ = 0;
    return;
  }
  up_ = poll_until(
      [] {
        auto devices = tarvik_platform::audio_devices::jack_host().devices();
        return devices && !devices->empty();
      },
      kServerWait);
  // The child's pid is kept here, so the destructor still ends a server that was started but never
  // seen.
  if (!up_) {
    ADD_FAILURE() << "jackd " << name_ << " was not seen by the audio device layer within " << kServerWait.count()
                  << " s";
  }
}

void JackServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a server a test stopped ends too
    // With WNOHANG, waitpid returns 0 while the child is running and its pid once it has been
    // reaped, so a successful poll leaves no zombie.
    if (!poll_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, kServerWait)) {
      ADD_FAILURE() << "jackd " << name_ << " did not end within " << kServerWait.count() << " s of SIGTERM";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  up_ = false;
}

JackServer::~JackServer() {
  stop();
}

}  // namespace tarvik_engine_host::test_support
