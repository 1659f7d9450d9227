#include "jack_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio_devices.hpp"

extern char** environ;

namespace tarvik_engine_host::test_support {

JackServer::JackServer(unsigned rate, unsigned period) {
  lock_fd_ = ::open("/tmp/tarvik-jackd-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
  name_ = "tarvik-eh-test-" + std::to_string(::getpid());
  ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  std::vector<std::string> args = {"jackd", "--no-realtime", "-n", name_, "-d", "dummy",
                                   "-r", std::to_string(rate), "-p", std::to_string(period)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = 0;
    return;
  }
  for (int i = 0; i < 250; ++i) {
    auto devices = tarvik_platform::audio_devices::jack_host().devices();
    if (devices && !devices->empty()) {
      up_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void JackServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  up_ = false;
}

JackServer::~JackServer() {
  stop();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace tarvik_engine_host::test_support
