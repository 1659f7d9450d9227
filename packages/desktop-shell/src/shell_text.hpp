// Text rules shared by the shell's modules: UTF-8 validity, Unicode white-space trimming
// and the unsigned decimal form with an optional "+".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvik_desktop_lib::shell_text {

// Any thread: true when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at
// most U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Any thread: `text` without the Unicode White_Space characters at both ends (ASCII
// blanks, line feed, carriage return, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Bytes that are not UTF-8 are never trimmed.
std::string_view trim_unicode(std::string_view text);

// Any thread: an optional leading "+" then one or more ASCII digits and nothing else,
// at most 18,446,744,073,709,551,615; none otherwise.
std::optional<std::uint64_t> parse_plus_digits(std::string_view text);

// Any thread: ASCII-case-insensitive equality.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace tarvik_desktop_lib::shell_text
