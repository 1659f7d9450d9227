// Engine-host launcher and status: starts `tarvik-engine-host` once, waits at most 2 s
// for its port line, records the outcome for "/engine-host.json" and the page's policy,
// and kills the child at exit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http_server.hpp"

namespace tarvik_desktop_lib::engine_host {

inline constexpr std::string_view kEngineHostFileName = "tarvik-engine-host";
inline constexpr std::string_view kDevelopmentFolder = "deps";
inline constexpr auto kPortWait = std::chrono::seconds(2);
inline constexpr std::size_t kReaderBufferBytes = 8'192;
inline constexpr auto kShutdownPoll = std::chrono::milliseconds(10);
inline constexpr auto kShutdownLimit = std::chrono::milliseconds(500);

struct Ready {
  std::uint16_t port = 0;  // never 0
  bool audio = false;      // "--audio" was passed
  bool bank = false;       // "--instrument-bank" was passed
  // Audio mode: whose devices the audio platform serves, "jack" (a JACK server, named by
  // the setting or found by the probe without one) or "simulated"; none without audio
  // mode or when the platform's settings are unusable.
  std::optional<std::string> audio_platform;
};

struct Unavailable {
  // "not-started", "binary-missing", "instrument-bank-missing", "spawn-failed" or
  // "no-port" ("exited" is never stored).
  std::string reason;
};

using EngineStatus = std::variant<Ready, Unavailable>;

// Setup thread: locates and starts the engine host with the roots given (each absent
// when that service is unavailable), waits at most 2 s for its port and records the
// outcome through `finish`. Paths travel as their raw bytes.
void spawn(const std::optional<std::filesystem::path>& cache_root,
           const std::optional<std::filesystem::path>& library_root,
           const std::optional<std::filesystem::path>& bank_path);

// Any thread: the port of an acceptable announcement line, 1..65535.
std::optional<std::uint16_t> port_from_announcement(std::string_view line);

// Any thread: records the outcome in STATUS and fills CSP_SOURCE if it is still empty.
void finish(EngineStatus status);

// Dispatcher thread: answers "/engine-host.json" (every method the same answer).
void handle_status(tarvik_platform::http::Request request);

// Any thread: the status body as `handle_status` sends it.
std::string status_body();

// Exit hook: kills the ready child, if any, and waits up to 500 ms for it to end.
void shutdown();

// Any thread: the engine host's WebSocket source for the page's policy, "ws://127.0.0.1:"
// and the port, once the launch ended ready; none before `finish` or after a failure.
std::optional<std::string> csp_source();

// Tests: the process id of the ready child still held, if any.
std::optional<pid_t> child_pid();

}  // namespace tarvik_desktop_lib::engine_host
