/*
 * Brings the shell's local services up in one pass on the calling thread, with the HTTP server
 * created before the rest so that a failed bind leaves no other service started. The cache,
 * library and journal steps may fail: the failure is logged, and what depends on the cache or
 * library is left out or gets an empty path. Senders and the bridge made along the way are
 * captured by the function objects in Services, which move with the server into a detached
 * dispatcher thread. The folder helpers create private directories and report failure as text.
 */
#include "shell_services.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "asset_server.hpp"
#include "audio_cache.hpp"
#include "diag.hpp"
#include "engine_host.hpp"
#include "midi_input.hpp"
#include "worker_queue.hpp"
#include "ws_bridge.hpp"

namespace tarvik_desktop_lib::shell_services {

namespace {

namespace as = asset_server;
namespace ac = audio_cache;
namespace http = tarvik_platform::http;

void line(std::string_view text) { tarvik_common::diag::write_line(tarvik_common::diag::kShell, text); }

// Takes the error number as an argument, so a caller can save errno before a cleanup call such as
// close overwrites it.
std::string os_error(std::string_view what, int error_number) {
  return std::string(what) + ": " + std::strerror(error_number);
}

as::TouchOutcome touch_outcome(ac::TouchResult result) {
  switch (result) {
    case ac::TouchResult::MalformedKey: return as::TouchOutcome::Malformed;
    case ac::TouchResult::Missing: return as::TouchOutcome::Missing;
    case ac::TouchResult::Failed: return as::TouchOutcome::Failed;
    case ac::TouchResult::Touched: return as::TouchOutcome::Touched;
  }
  // Reached only by a value outside the four enumerators, which counts as a failed touch.
  return as::TouchOutcome::Failed;
}

}  // namespace

std::string server_failure_text(std::string_view error) {
  return "tar.vik could not start its local server on port 44631.\n\n" + std::string(error) +
         "\n\nClose the application using the port and relaunch.";
}

std::expected<void, std::string> prepare_data_folder(const fs::path& data_dir) {
  std::error_code ec;
  if (data_dir.has_parent_path()) fs::create_directories(data_dir.parent_path(), ec);
  if (ec) return std::unexpected("creating " + data_dir.parent_path().string() + ": " + ec.message());
  // mkdir reports an existing entry as EEXIST, so creating the folder and checking for it are one
  // step; a fresh folder is already private and needs no more.
  if (::mkdir(data_dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(os_error("creating the data folder", errno));
  // Set on the folder itself, never through a link.
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("opening the data folder", errno));
  // Changing the mode through the descriptor applies it to the folder that was opened, even if the
  // path is renamed or replaced meanwhile.
  const bool ok = ::fchmod(fd, 0700) == 0;
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(os_error("setting the data folder's mode", err));
  return {};
}

std::expected<fs::path, std::string> prepare_asset_library(const fs::path& data_dir) {
  const fs::path root = data_dir / kAssetLibraryDir;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected("creating " + data_dir.string() + ": " + ec.message());
  // The folder itself is made 0700 at once, never readable by others even briefly.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("creating the asset library", errno));
  struct stat st {};
  // lstat sees a link itself; this has to come before canonical, which would resolve the link and
  // hide it.
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(os_error("reading the asset library", errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("asset library root is not a real directory"));
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected("canonicalising the asset library: " + ec.message());
  if (::chmod(canonical.c_str(), 0700) != 0) return std::unexpected(os_error("setting the asset library's mode", errno));
  return canonical;
}

std::expected<Started, ServerFailure> start(const Environment& environment, const file_save::FileSaveBroker& broker) {
  // 2. The local server first: a busy port starts nothing else.
  auto server = as::create_http_server();
  if (!server) return std::unexpected(ServerFailure{server.error()});

  Started started;
  // The data folder first, so every service below finds it private.
  if (const auto data = environment.data_dir()) (void)prepare_data_folder(*data);
  // 3. The audio cache.
  std::optional<ac::AudioCache> cache;
  // Each step asks for the data folder again and logs its own line, so a missing folder is
  // reported once for the cache, once for the library and once for the journal.
  if (const auto data = environment.data_dir(); !data) {
    line("audio cache path unavailable: " + data.error());
  } else if (auto made = ac::initialize(*data / kAudioCacheDir); !made) {
    line("audio cache unavailable: " + made.error().message());
  } else {
    cache.emplace(std::move(*made));
    // Recorded only on success; otherwise the engine host below receives an empty optional.
    started.cache_root = cache->root();
  }

  // 4. The asset-library root: only made here; the engine host alone uses its contents.
  if (const auto data = environment.data_dir(); !data) {
    line("asset library unavailable: " + data.error());
  } else if (auto root = prepare_asset_library(*data); !root) {
    line("asset library unavailable: " + root.error());
  } else {
    started.library_root = std::move(*root);
  }

  // 5. Upload workers, only with a cache.
  std::optional<ac::UploadSender> upload_sender;
  if (cache) upload_sender.emplace(ac::spawn_workers(*cache));

  // 6. The file-save journal; without one every save is refused.
  if (const auto data = environment.data_dir(); !data) {
    line("file-save cleanup journal unavailable: " + data.error());
  } else if (auto configured = broker.configure_journal(*data); !configured) {
    line("file-save cleanup journal unavailable: " + configured.error().message());
  }

  // 7. File-save workers, always.
  auto save_sender = std::make_shared<file_save::UploadSender>(file_save::spawn_workers(broker));

  // 8. The instrument bank path (examined only by the launcher, in audio mode).
  if (const auto resources = environment.resource_dir()) {
    started.bank_path = *resources / kResourcesDir / kBankFile;
  }

  // 9. The engine host, waited for so its outcome is recorded before the first request.
  engine_host::spawn(started.cache_root, started.library_root, started.bank_path);

  // 10. The MIDI bridge, its synthetic source and the MIDI input.
  auto bridge = ws_bridge::BridgeState::create();
  // The synthetic source, the MIDI input and the WebSocket handler share this one bridge.
  ws_bridge::spawn_synthetic_source(bridge);
  if (environment.midi_backend) {
    midi_input::spawn(bridge, environment.midi_backend);
  } else {
    midi_input::spawn(bridge);
  }

  // 11. The request dispatcher.
  as::Services services;
  services.file_save_target_ok = [](std::string_view target) { return file_save::upload_path(target).has_value(); };
  // The shared pointer keeps the sender alive inside the stored function after start returns.
  services.offer_file_save = [save_sender](http::Request request, std::optional<std::uint64_t> declared) {
    return save_sender->offer(std::move(request), declared);
  };
  services.cache_touch_path = [](std::string_view p) { return ac::touch_path(p); };
  services.cache_upload_path = [](std::string_view p) { return ac::upload_path(p); };
  if (cache) {
    // Captures a copy of the cache, since the local optional ends with this function; without a
    // cache, cache_touch stays unset while the path matchers above are still set.
    services.cache_touch = [cache = *cache](const std::string& key) { return touch_outcome(cache.touch(key)); };
  }
  if (upload_sender) {
    // Moves the sender out of the local optional, which must not be used after this.
    services.cache_dispatch = [sender = std::move(*upload_sender)](http::Request request, std::string key,
                                                                   std::optional<std::uint64_t> declared) {
      return ac::dispatch(std::move(request), std::move(key), declared, sender);
    };
  }
  services.handle_ws = ws_bridge::handler(bridge);
  services.handle_status = engine_host::handle_status;
  try {
    // The closure owns the server and its services, so both outlive this function; the thread is
    // detached and nothing waits for it.
    std::thread([server = std::make_shared<http::Server>(std::move(*server)), services = std::move(services)] {
      as::serve_assets(*server, as::AssetLookup::embedded(), services);
    }).detach();
  } catch (const std::system_error&) {
    worker_queue::spawn_failed();
  }
  return started;
}

}  // namespace tarvik_desktop_lib::shell_services
