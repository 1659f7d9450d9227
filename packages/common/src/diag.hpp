// Single-line diagnostics on standard error.
// Every diagnostic is one line: "<prefix><message>\n", written with one write call so
// lines of concurrent threads never interleave. Text that came from a peer is escaped
// with `escape` before it is put into a message, so it can never start a new line.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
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

// At most one line a second for each cause (a fixed text naming what was refused).
class LineLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // Any thread: true when a line of `cause` may be written at `now` (and records it):
  // the first of the cause, or one a second or more after the last one allowed.
  bool allow(std::string_view cause, Clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> last_;
};

// Any thread: as `write_line`, at most once a second for each `cause` (a fixed text
// naming what was refused); lines of the same cause within a second of the last one
// written are dropped, so a peer that provokes refusals cannot flood standard error.
// Returns whether the line was written.
bool write_line_limited(std::string_view prefix, std::string_view cause, std::string_view message);

// Any thread: shorthand for write_line(kEngineHost, message).
void engine_line(std::string_view message);

// Any thread: `text` with backslash, quotation mark and every control character
// escaped (\n, \r, \t, \\, \", others as \u{xx}); other bytes are kept.
std::string escape(std::string_view text);

// Any thread: `text` escaped and wrapped in quotation marks, for debug forms.
std::string quoted(std::string_view text);

// Tests: when set, lines go to this callback instead of standard error.
using Sink = void (*)(std::string_view line);
void set_sink_for_tests(Sink sink);

}  // namespace tarvik_common::diag
