// The engine host process: start-up (`main`), the listener with its port line and
// parent watch (`run`), and the connection hosts that open no audio device.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "clock.hpp"
#include "instrument_bank.hpp"
#include "launch.hpp"
#include "websocket.hpp"

namespace tarvik_engine_host::asset_library {
class AssetLibrary;
}

namespace tarvik_engine_host {

// An input/output failure of `run` (bind, port, port line).
class RunError {
 public:
  explicit RunError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// Main thread: the process entry; returns the exit status (1 after any refusal or fatal
// start-up failure; `run` does not return in practice).
int main(int argc, char** argv);

// Main thread: records the parent process id that the parent watch compares against;
// called first thing by `main`.
void note_parent();

// Start-up thread: starts the parent watch (once; later calls do nothing): once the
// parent that started the process is gone, the process ends with status 0.
std::expected<void, RunError> start_parent_watch();

// Main thread: starts the parent watch, binds 127.0.0.1 port 0, writes the port line
// {"port":N} and a line feed to standard output (the only bytes ever written there),
// then accepts connections for ever, each served on a thread of its own. Returns only
// with an error.
std::expected<void, RunError> run(launch::Launch launch, std::optional<instrument_bank::PreparedBank> bank,
                                  std::shared_ptr<asset_library::AssetLibrary> library);

// Connection thread: the stepped host. Handshake (origin guard, engine settings), then
// the connection link with a fresh stepped timeline until the connection ends. An
// exception while serving (a failed allocation) ends the connection with one line
// "connection ended by an exception: {what}"; nothing leaves the function from there.
void serve_stepped(tarvik_platform::websocket::Socket stream, std::shared_ptr<const clock::MonotonicClock> clock,
                   std::optional<std::filesystem::path> audio_cache_root,
                   std::shared_ptr<asset_library::AssetLibrary> library);

// Connection thread: the recording contract host (served as the stepped host is).
void serve_contract_test_recording(tarvik_platform::websocket::Socket stream,
                                   std::shared_ptr<const clock::MonotonicClock> clock,
                                   std::optional<std::filesystem::path> audio_cache_root,
                                   std::shared_ptr<asset_library::AssetLibrary> library);

// Connection thread: the preview contract host.
void serve_contract_test_preview(tarvik_platform::websocket::Socket stream,
                                 std::shared_ptr<const clock::MonotonicClock> clock);

}  // namespace tarvik_engine_host
