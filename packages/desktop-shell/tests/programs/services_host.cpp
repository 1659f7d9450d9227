// The shell's services without a window: the setup step from the local HTTP server to the
// request dispatcher (the same calls, in the same order, with the same lines), then it
// waits for SIGTERM or SIGINT and runs the exit hook (file-save broker, engine host).
// Built into "deps" below the engine host's folder, so the launcher finds the engine host
// one level up. The data directory follows XDG_DATA_HOME and HOME as the desktop program's.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "asset_server.hpp"
#include "audio_cache.hpp"
#include "desktop_framework.hpp"
#include "diag.hpp"
#include "engine_host.hpp"
#include "file_save.hpp"
#include "midi_input.hpp"
#include "worker_queue.hpp"
#include "ws_bridge.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = tarvik_desktop_lib;
namespace as = shell::asset_server;
namespace ac = shell::audio_cache;
namespace fsv = shell::file_save;
namespace diag = tarvik_common::diag;

constexpr std::string_view kIdentifier = "com.tarvik.desktop";

std::expected<fs::path, std::string> data_dir() {
  return tarvik_platform::desktop::data_dir_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), kIdentifier);
}

std::expected<fs::path, std::string> resource_dir() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return exe.parent_path();
}

std::expected<fs::path, std::string> asset_library_root() {
  const auto dir = data_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path root = *dir / "asset-library";
  std::error_code ec;
  // Parents with default permissions; the root itself is made 0700 from the start.
  fs::create_directories(root.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  const auto status = fs::symlink_status(root, ec);
  if (ec) return std::unexpected(ec.message());
  if (status.type() != fs::file_type::directory) return std::unexpected(std::string("asset library root is not a real directory"));
  auto canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(ec.message());
  fs::permissions(canonical, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(ec.message());
  return canonical;
}

as::TouchOutcome touch_outcome(ac::TouchResult result) {
  switch (result) {
    case ac::TouchResult::MalformedKey: return as::TouchOutcome::Malformed;
    case ac::TouchResult::Missing: return as::TouchOutcome::Missing;
    case ac::TouchResult::Failed: return as::TouchOutcome::Failed;
    case ac::TouchResult::Touched: return as::TouchOutcome::Touched;
  }
  return as::TouchOutcome::Failed;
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

  const fsv::FileSaveBroker broker;

  // Local HTTP server.
  auto server = as::create_http_server();
  if (!server) {
    std::cerr << "tar.vik could not start its local server on port 44631.\n\n"
              << server.error() << "\n\nClose the application using the port and relaunch." << std::endl;
    return 1;
  }

  // Audio cache.
  std::optional<ac::AudioCache> cache;
  if (const auto dir = data_dir(); !dir) {
    diag::write_line(diag::kShell, "audio cache path unavailable: " + dir.error());
  } else if (auto made = ac::initialize(*dir / "audio-cache"); !made) {
    diag::write_line(diag::kShell, "audio cache unavailable: " + made.error().message());
  } else {
    cache.emplace(std::move(*made));
  }

  // Asset-library root.
  std::optional<fs::path> library_root;
  if (auto root = asset_library_root(); root) {
    library_root = std::move(*root);
  } else {
    diag::write_line(diag::kShell, "asset library unavailable: " + root.error());
  }

  // Audio upload workers.
  std::optional<ac::UploadSender> upload_sender;
  if (cache) upload_sender.emplace(ac::spawn_workers(*cache));

  // File-save journal and workers.
  if (const auto dir = data_dir(); !dir) {
    diag::write_line(diag::kShell, "file-save cleanup journal unavailable: " + dir.error());
  } else if (auto configured = broker.configure_journal(*dir); !configured) {
    diag::write_line(diag::kShell, "file-save cleanup journal unavailable: " + configured.error().message());
  }
  const fsv::UploadSender save_sender = fsv::spawn_workers(broker);

  // Instrument bank path.
  std::optional<fs::path> bank_path;
  if (const auto dir = resource_dir()) bank_path = *dir / "resources" / "GeneralUser-GS.sf3";

  // Engine host.
  shell::engine_host::spawn(cache ? std::optional<fs::path>(cache->root()) : std::nullopt, library_root, bank_path);

  // MIDI.
  const auto bridge = shell::ws_bridge::BridgeState::create();
  shell::ws_bridge::spawn_synthetic_source(bridge);
  shell::midi_input::spawn(bridge);

  // Request dispatcher.
  as::Services services;
  services.file_save_target_ok = [](std::string_view target) { return fsv::upload_path(target).has_value(); };
  services.offer_file_save = [save_sender](tarvik_platform::http::Request request,
                                           std::optional<std::uint64_t> declared) {
    return save_sender.offer(std::move(request), declared);
  };
  services.cache_touch_path = [](std::string_view p) { return ac::touch_path(p); };
  services.cache_upload_path = [](std::string_view p) { return ac::upload_path(p); };
  if (cache) {
    services.cache_touch = [cache = *cache](const std::string& key) { return touch_outcome(cache.touch(key)); };
  }
  if (upload_sender) {
    services.cache_dispatch = [sender = *upload_sender](tarvik_platform::http::Request request, std::string key,
                                                        std::optional<std::uint64_t> declared) {
      return ac::dispatch(std::move(request), std::move(key), declared, sender);
    };
  }
  services.handle_ws = shell::ws_bridge::handler(bridge);
  services.handle_status = [](tarvik_platform::http::Request request) {
    shell::engine_host::handle_status(std::move(request));
  };
  try {
    std::thread([server = std::move(*server), services = std::move(services)]() mutable {
      as::serve_assets(server, as::AssetLookup::embedded(), services);
    }).detach();
  } catch (const std::system_error&) {
    shell::worker_queue::spawn_failed();
  }

  int signal_number = 0;
  ::sigwait(&stop_signals, &signal_number);
  broker.shutdown();
  shell::engine_host::shutdown();
  std::fflush(nullptr);
  std::_Exit(0);
}
