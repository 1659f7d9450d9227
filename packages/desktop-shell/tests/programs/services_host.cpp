// The shell's services without a window: the setup step from the local HTTP server to the
// request dispatcher, through the shell's own `shell_services::start` (the same calls, in
// the same order, with the same lines), then it waits for SIGTERM or SIGINT and runs the
// exit hook (file-save broker, engine host). A busy port prints the message box's text on
// standard error and exits 1. Built into "deps" below the engine host's folder, so the
// launcher finds the engine host one level up. The data directory follows XDG_DATA_HOME
// and HOME as the desktop program's.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "desktop_framework.hpp"
#include "file_save.hpp"
#include "engine_host.hpp"
#include "executable_path.hpp"
#include "shell_services.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = tarvik_desktop_lib;

constexpr std::string_view kIdentifier = "com.tarvik.desktop";

std::expected<fs::path, std::string> data_dir() {
  return tarvik_platform::desktop::data_dir_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), kIdentifier);
}

std::expected<fs::path, std::string> resource_dir() {
  const auto& exe = tarvik_platform::desktop::executable_path();
  if (!exe) return std::unexpected(std::string("the program's path is unknown"));
  return exe->parent_path();
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by the main thread alone (every thread inherits the mask).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const shell::file_save::FileSaveBroker broker;
  const shell::shell_services::Environment environment{data_dir, resource_dir};
  if (auto started = shell::shell_services::start(environment, broker); !started) {
    std::cerr << shell::shell_services::server_failure_text(started.error().error) << std::endl;
    return 1;
  }

  int signal_number = 0;
  ::sigwait(&stop_signals, &signal_number);
  broker.shutdown();
  shell::engine_host::shutdown();
  std::fflush(nullptr);
  std::_Exit(0);
}
