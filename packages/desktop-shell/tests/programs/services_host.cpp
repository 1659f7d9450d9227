// The shell's services without a window: the setup step from the local HTTP server to the
// request dispatcher, through the shell's own `shell_services::start` (the same calls, in
// the same order, with the same lines), then it waits for SIGTERM or SIGINT and runs the
// exit hook (file-save broker, engine host). A busy port prints the message box's text on
// standard error and exits 1. Built into "deps" below the engine host's folder, so the
// launcher finds the engine host one level up. The data directory follows XDG_DATA_HOME
// and HOME as the desktop program's. With TARVIK_TEST_MIDI_PORTS set, the MIDI input runs on
// the scripted layer with those ports: entries "id=name" separated by ",", each name with
// "%XX" for a byte in hexadecimal (names that are not UTF-8 among them).
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "desktop_framework.hpp"
#include "engine_host.hpp"
#include "executable_path.hpp"
#include "file_save.hpp"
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

// The scripted ports of TARVIK_TEST_MIDI_PORTS.
std::vector<tarvik_platform::midi_input::PortInfo> scripted_ports(std::string_view text) {
  std::vector<tarvik_platform::midi_input::PortInfo> ports;
  while (!text.empty()) {
    const std::string_view entry = text.substr(0, text.find(','));
    text.remove_prefix(std::min(text.size(), entry.size() + 1));
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name;
    for (std::size_t i = equals + 1; i < entry.size(); ++i) {
      if (entry[i] == '%' && i + 2 < entry.size()) {
        name += static_cast<char>(std::stoi(std::string(entry.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        name += entry[i];
      }
    }
    ports.push_back({std::string(entry.substr(0, equals)), std::move(name)});
  }
  return ports;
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
  shell::shell_services::Environment environment{data_dir, resource_dir, nullptr};
  if (const char* ports = std::getenv("TARVIK_TEST_MIDI_PORTS")) {
    auto scripted = std::make_shared<tarvik_platform::midi_input::ScriptedBackend>();
    scripted->set_ports(scripted_ports(ports));
    environment.midi_backend = std::move(scripted);
  }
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
