// Single-line diagnostics on standard error.
// Every diagnostic is one line: "<prefix><message>\n", written with one write call so
// lines of concurrent threads never interleave. Text that came from a peer is escaped
// with `escape` before it is put into a message, so it can never start a new line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik_common::diag {

// The engine host's prefix.
inline constexpr std::string_view kEngineHost = "engine-host: ";
// The desktop shell's prefix.
inline constexpr std::string_view kShell = "tar.vik: ";

// Any thread: writes prefix + message + line feed to standard error in one write.
// Line feeds and other control characters inside `message` are escaped first.
void write_line(std::string_view prefix, std::string_view message);


// Any thread: shorthand for write_line(kEngineHost, message).
void engine_line(std::string_view message);

// Any thread: `text` with backslash, quotation mark and every control character
// escaped (\n, \r, \t, \\, \", others as \u{xx}); other bytes are kept.
std::string escape(std::string_view text);

// Any thread: `text` escaped and wrapped in quotation marks, for debug forms.
std::string quoted(std::string_view text);

// Peer text inside a diagnostic keeps at most this many bytes (`peer_text`).
inline constexpr std::size_t kPeerTextBytes = 256;
// A message longer than this many bytes is cut the same way before it is written, so
// no line of any origin grows with its input.
inline constexpr std::size_t kMessageBytes = 4096;

// Any thread: `text` itself when it has at most kPeerTextBytes bytes; otherwise its
// first kPeerTextBytes bytes (cut back to the start of a UTF-8 sequence) followed by
// "... (N bytes)", N the full length. Not escaped.
std::string peer_text(std::string_view text);

// Any thread: write_line for handlers that run when memory is exhausted: never
// allocates or throws; the line is built in a fixed buffer (message cut to 512 bytes).
void write_line_noexcept(std::string_view prefix, std::string_view message) noexcept;

// The process's own prefix ("engine-host: ", "tar.vik: "), for lines written by code
// that several programs share (a named thread's failure); empty until set. `prefix`
// must outlive the process (a literal).
void set_program_prefix(std::string_view prefix) noexcept;
std::string_view program_prefix() noexcept;

// At most one line per second for one cause of refusal, so that a peer repeating a
// refused request cannot fill standard error. One gate per cause, shared by every
// connection (usually a function-local static).
class RefusalGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{1};

  // Any thread: writes prefix + message when no line of this gate went out in the last
  // kPeriod; otherwise counts it. A line written after some were held back ends with
  // " (N similar line(s) not printed)".
  void line(std::string_view prefix, std::string_view message);
  // Any thread: the same at `now`; true when the line was written.
  bool line_at(Clock::time_point now, std::string_view prefix, std::string_view message);
  // Any thread: whether a line may go out at `now` (then the number held back since the
  // last one, which the caller reports), for callers that write it themselves; never
  // allocates.
  std::optional<std::uint64_t> admit(Clock::time_point now) noexcept;

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

// One RefusalGate for each cause (a fixed text naming what was refused), made when the
// cause is first seen. Causes are a handful of fixed texts, so the map stays small.
class LineLimit {
 public:
  using Clock = RefusalGate::Clock;
  // Any thread: the gate of `cause`; it lives as long as this object.
  RefusalGate& gate(std::string_view cause);

 private:
  std::mutex mutex_;
  std::map<std::string, RefusalGate, std::less<>> gates_;
};

// Any thread: as `write_line` through the process's gate of `cause` (a fixed text naming
// what was refused): at most one line a second for each cause, the next one written
// saying how many were held back, so a peer that provokes refusals cannot flood standard
// error. Returns whether the line was written.
bool write_line_limited(std::string_view prefix, std::string_view cause, std::string_view message);

// Tests: when set, lines go to this callback instead of standard error.
using Sink = void (*)(std::string_view line);
void set_sink_for_tests(Sink sink);

}  // namespace tarvik_common::diag
