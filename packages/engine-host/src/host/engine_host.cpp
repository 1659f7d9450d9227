#include "engine_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "asset_library.hpp"
#include "audio.hpp"
#include "audio_cache.hpp"
#include "cpu_form.hpp"
#include "diag.hpp"
#include "drum_kits.hpp"
#include "host_services.hpp"
#include "link.hpp"
#include "link_websocket.hpp"
#include "ora_params.hpp"
#include "origin.hpp"
#include "text.hpp"

namespace tarvik_engine_host {

namespace ws = tarvik_platform::websocket;
using tarvik_common::diag::engine_line;

namespace {

std::atomic<pid_t> g_start_parent{0};
std::atomic<bool> g_parent_watched{false};

constexpr auto kParentWatchPeriod = std::chrono::milliseconds(500);

// The parent watch: once the parent that started the process is gone (getppid()
// differs from the one recorded at start-up; the orphan may be adopted by a subreaper,
// not only by process 1), the process ends with status 0.
void watch_parent(pid_t parent) {
  for (;;) {
    if (::getppid() != parent) {
      std::_Exit(0);
    }
    std::this_thread::sleep_for(kParentWatchPeriod);
  }
}

std::expected<void, RunError> write_port_line(std::uint16_t port) {
  const std::string line = "{\"port\":" + std::to_string(port) + "}\n";
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::unexpected(RunError("writing the port line: " + tarvik_common::text::os_error(n < 0 ? errno : EIO)));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// The handshake of the hosts without audio: no deadline, silent on failure.
std::optional<ws::Connection> handshake(ws::Socket stream) {
  (void)stream.set_no_delay(true);
  auto connection = ws::Connection::accept(std::move(stream), ws::engine_host_settings(), origin::guard_origin);
  if (!connection) {
    return std::nullopt;
  }
  return std::move(*connection);
}

// The top of every connection thread: an exception that leaves the serving (memory
// exhausted, most likely) ends that connection alone, with one line; the stream closes
// as the thread unwinds and the host goes on serving the others.
void connection_failed(const char* what) noexcept {
  static tarvik_common::diag::RefusalGate gate;
  const std::optional<std::uint64_t> held = gate.admit(tarvik_common::diag::RefusalGate::Clock::now());
  if (!held) return;
  char message[224];
  const int n =
      *held == 0 ? std::snprintf(message, sizeof message, "connection ended by an exception: %.96s", what)
                 : std::snprintf(message, sizeof message,
                                 "connection ended by an exception: %.96s (%llu similar line(s) not printed)",
                                 what, static_cast<unsigned long long>(*held));
  tarvik_common::diag::write_line_noexcept(
      tarvik_common::diag::kEngineHost,
      std::string_view(message, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof message - 1)));
}

// Lines a peer can cause once per connection, at most one per cause per second.
void refusal_line(tarvik_common::diag::RefusalGate& gate, std::string_view message) {
  gate.line(tarvik_common::diag::kEngineHost, message);
}
tarvik_common::diag::RefusalGate g_busy_refusals;
tarvik_common::diag::RefusalGate g_thread_refusals;
tarvik_common::diag::RefusalGate g_connection_faults;

template <class Body>
void guarded(Body& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    connection_failed(e.what());
  } catch (...) {
    connection_failed("an exception of unknown type");
  }
}

// Starts a detached connection thread. When no thread can be created, the stream is
// closed with one diagnostic line and the listener goes on.
template <class Body>
bool start_connection_thread(Body&& body) {
  try {
    std::thread([body = std::forward<Body>(body)]() mutable { guarded(body); }).detach();
    return true;
  } catch (const std::exception& e) {
    refusal_line(g_thread_refusals,
                 "could not start a connection thread (" + std::string(e.what()) + "); connection closed");
    return false;
  }
}

// Serves a handshaken connection with the link and writes the fault that ended it,
// unless the peer closed normally.
// An exception from the serving ends the connection with one line.
void serve_link(ws::Connection& connection, std::shared_ptr<const clock::MonotonicClock> clock,
                const link::ConnectionConfig& config) {
  std::optional<link::LinkFault> fault;
  try {
    fault = link::serve_websocket(connection, std::move(clock), link::TimelineMode::stepped(), config);
  } catch (const std::exception& e) {
    connection_failed(e.what());
  } catch (...) {
    connection_failed("an exception of unknown type");
  }
  if (fault && !fault->is_closed()) {
    refusal_line(g_connection_faults, "connection ended: " + fault->debug());
  }
  connection.socket().close_gracefully();
}

// Clears the audio busy flag when the audio connection's thread ends, however it ends.
struct BusyRelease {
  std::shared_ptr<std::atomic<bool>> busy;
  ~BusyRelease() { busy->store(false, std::memory_order_release); }
};

// Listener thread: hands one accepted stream to a connection thread of the launch's kind.
// `claimed` is set while the audio busy flag is this stream's.
void dispatch(const launch::Launch& launch, ws::Socket stream,
              const std::shared_ptr<const clock::MonotonicClock>& clock,
              const std::shared_ptr<std::atomic<bool>>& busy,
              const std::optional<instrument_bank::PreparedBank>& bank,
              const std::shared_ptr<asset_library::AssetLibrary>& library, bool& claimed) {
  if (launch.audio) {
    if (busy->exchange(true, std::memory_order_acq_rel)) {
      refusal_line(g_busy_refusals, "--audio serves one connection at a time; refusing another");
      return;  // the stream closes here, without a handshake
    }
    claimed = true;
    const bool started = start_connection_thread(
        [stream = std::move(stream), clock, busy, tone = launch.tone, bank, cache = launch.audio_cache_dir,
         duplex = launch.duplex, uids = launch.device_uids, library]() mutable {
          BusyRelease release{busy};
          try {
            auto served = audio::serve_audio_connection_prepared(std::move(stream), clock, tone, bank, cache,
                                                                 duplex, uids, library);
            if (!served) {
              engine_line("audio connection ended: " + served.error().text());
            }
          } catch (const std::exception& e) {
            connection_failed(e.what());
          }
        });
    if (!started) {
      busy->store(false, std::memory_order_release);
    }
    claimed = false;
  } else if (launch.contract_test_recording) {
    start_connection_thread(
        [stream = std::move(stream), clock, cache = launch.audio_cache_dir, library]() mutable {
          serve_contract_test_recording(std::move(stream), clock, cache, library);
        });
  } else if (launch.contract_test_preview) {
    start_connection_thread([stream = std::move(stream), clock]() mutable {
      serve_contract_test_preview(std::move(stream), clock);
    });
  } else {
    start_connection_thread([stream = std::move(stream), clock, cache = launch.audio_cache_dir,
                             library]() mutable { serve_stepped(std::move(stream), clock, cache, library); });
  }
}

}  // namespace

void note_parent() { g_start_parent.store(::getppid()); }

std::expected<void, RunError> start_parent_watch() {
  if (g_parent_watched.exchange(true)) return {};
  pid_t parent = g_start_parent.load();
  if (parent == 0) {
    parent = ::getppid();
  }
  try {
    std::thread(watch_parent, parent).detach();
  } catch (const std::system_error& e) {
    g_parent_watched.store(false);
    return std::unexpected(RunError(std::string("could not start the parent watch: ") + e.what()));
  }
  return {};
}

void serve_stepped(ws::Socket stream, std::shared_ptr<const clock::MonotonicClock> clock,
                   std::optional<std::filesystem::path> audio_cache_root,
                   std::shared_ptr<asset_library::AssetLibrary> library) {
  auto connection = handshake(std::move(stream));
  if (!connection) {
    return;
  }
  serve_link(*connection, std::move(clock),
             host_services::connection_config(std::move(audio_cache_root), std::move(library)));
}

void serve_contract_test_recording(ws::Socket stream, std::shared_ptr<const clock::MonotonicClock> clock,
                                   std::optional<std::filesystem::path> audio_cache_root,
                                   std::shared_ptr<asset_library::AssetLibrary> library) {
  auto connection = handshake(std::move(stream));
  if (!connection) {
    return;
  }
  serve_link(*connection, std::move(clock),
             host_services::recording_contract_config(std::move(audio_cache_root), std::move(library)));
}

void serve_contract_test_preview(ws::Socket stream, std::shared_ptr<const clock::MonotonicClock> clock) {
  auto connection = handshake(std::move(stream));
  if (!connection) {
    return;
  }
  serve_link(*connection, std::move(clock), host_services::preview_contract_config());
}

std::expected<void, RunError> run(launch::Launch launch, std::optional<instrument_bank::PreparedBank> bank,
                                  std::shared_ptr<asset_library::AssetLibrary> library) {
  if (auto watched = start_parent_watch(); !watched) {
    return watched;
  }

  auto listener = ws::Listener::bind_loopback(0);
  if (!listener) {
    return std::unexpected(RunError(listener.error().message()));
  }
  auto port = listener->port();
  if (!port) {
    return std::unexpected(RunError(port.error().message()));
  }
  if (auto written = write_port_line(*port); !written) {
    return written;
  }

  const auto clock = std::make_shared<const clock::MonotonicClock>();
  const auto busy = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) {
      // Out of descriptors and the like: give the system a moment instead of spinning.
      if (accepted.error().os_error() == EMFILE || accepted.error().os_error() == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Building a connection's thread allocates (its closure copies the settings): a
    // failure there refuses this connection, never the listener.
    bool claimed = false;
    try {
      dispatch(launch, std::move(*accepted), clock, busy, bank, library, claimed);
    } catch (const std::exception& e) {
      if (claimed) busy->store(false, std::memory_order_release);
      connection_failed(e.what());
    }
  }
}

int main(int argc, char** argv) {
  note_parent();
  tarvik_common::diag::set_program_prefix(tarvik_common::diag::kEngineHost);
  // A closed standard output must fail the port line's write, not kill the process;
  // sockets already write with MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);

  auto parsed = launch::launch_from(args);
  if (!parsed) {
    engine_line(parsed.error().message());
    return 1;
  }
  launch::Launch launch = std::move(*parsed);
  // The kernels' form is detected here, on the main thread, before any other thread can
  // be the first to ask (the first read initialises a guarded static, which may lock).
  // It is announced only once nothing more can refuse the start, so that every refusal
  // stays its one line alone.
  const tarvik_common::cpu_form::Form form = tarvik_common::cpu_form::active();

  if (launch.audio_cache_dir) {
    auto canonical = audio_cache::canonical_cache_root(*launch.audio_cache_dir);
    if (!canonical) {
      engine_line(canonical.error());
      return 1;
    }
    launch.audio_cache_dir = std::move(*canonical);
  }

  std::shared_ptr<asset_library::AssetLibrary> library;
  if (launch.asset_library_dir) {
    auto opened = asset_library::AssetLibrary::open(*launch.asset_library_dir);
    if (!opened) {
      engine_line("--asset-library-dir is unusable: " + opened.error().message());
      return 1;
    }
    library = std::move(*opened);
    if (launch.audio_cache_dir) {
      std::error_code ec;
      auto cache = std::filesystem::canonical(*launch.audio_cache_dir, ec);
      if (ec) {
        cache = *launch.audio_cache_dir;
      }
      if (launch::paths_nest(library->root(), cache)) {
        engine_line(launch::kNestedRootsRefusal);
        return 1;
      }
    }
  }

  std::optional<instrument_bank::PreparedBank> bank;
  if (launch.audio) {
    // The platform's start-up probe may ask a JACK server that does not answer: the
    // process still ends with its parent meanwhile.
    if (auto watched = start_parent_watch(); !watched) {
      engine_line(watched.error().message());
      return 1;
    }
    // The audio stand-ins' own settings (README, platform configuration): a table or
    // driver they cannot use leaves them without devices, and says why first.
    if (auto unusable = audio::platform_configuration_error()) {
      engine_line("audio platform unavailable: " + *unusable);
    }
    if (auto probed = audio::probe_output_device(); !probed) {
      engine_line("--audio has no usable output device, refusing to announce a port: " + probed.error().text());
      return 1;
    }
    if (auto kits = drum_kits::validate(); !kits) {
      engine_line("drum kit catalogue unavailable: " + kits.error());
    }
    if (auto ora = ora_params::validate(); !ora) {
      engine_line("ora parameters unavailable: " + ora.error());
    }
    if (launch.instrument_bank) {
      auto prepared = instrument_bank::prepare(*launch.instrument_bank, launch.instrument_bank_pinned);
      if (!prepared) {
        engine_line(prepared.error().message());
        return 1;
      }
      bank = std::move(*prepared);
    }
    // Once nothing more can refuse the start: whose devices this host plays on.
    engine_line("audio platform: " + audio::platform_choice_text());
  }
  engine_line("processor form: " + std::string(tarvik_common::cpu_form::name(form)));

  if (auto served = run(std::move(launch), std::move(bank), std::move(library)); !served) {
    engine_line(served.error().message());
    return 1;
  }
  return 0;
}

}  // namespace tarvik_engine_host
