// Single-line diagnostics on standard error.
// Every diagnostic is one line: "<prefix><message>\n", written with one write call so
// lines of concurrent threads never interleave. Text that came from a peer is escaped
// with `escape` before it is put into a message, so it can never start a new line.
#pragma once

#include <cstddef>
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

// Any thread: write_line for handlers that run when memory is exhausted: never
// allocates or throws; the line is built in a fixed buffer (message cut to 512 bytes).
void write_line_noexcept(std::string_view prefix, std::string_view message) noexcept;

// The process's own prefix ("engine-host: ", "tar.vik: "), for lines written by code
// that several programs share (a named thread's failure); empty until set. `prefix`
// must outlive the process (a literal).
void set_program_prefix(std::string_view prefix) noexcept;
std::string_view program_prefix() noexcept;

// Tests: when set, lines go to this callback instead of standard error.
using Sink = void (*)(std::string_view line);
void set_sink_for_tests(Sink sink);

}  // namespace tarvik_common::diag
