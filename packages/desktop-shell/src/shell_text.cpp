/*
 * Reads text as UTF-8 without copying it: one decoder checks and decodes a single sequence, the
 * validity test walks forward with it, and the trimmer applies it at both ends of a view. The
 * trimmed view points into the caller's bytes, so it is valid only as long as they are. Number
 * parsing and case-blind comparison work on plain ASCII bytes.
 */
#include "shell_text.hpp"

namespace tarvik_desktop_lib::shell_text {

namespace {

// Decodes one UTF-8 sequence at the start of `s`; returns its code point and length, or
// length 0 when the bytes there are not a well-formed sequence.
struct Decoded {
  char32_t cp = 0;
  // Zero marks failure; a NUL byte decodes to cp 0 with length 1, so cp alone cannot tell.
  std::size_t length = 0;
};

Decoded decode(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto d = decode(bytes);
    if (d.length == 0) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::string_view trim_unicode(std::string_view text) {
  for (;;) {
    const auto d = decode(text);
    if (d.length == 0 || !is_white_space(d.cp)) break;
    text.remove_prefix(d.length);
  }
  for (;;) {
    bool trimmed = false;
    // A sequence ends at most four bytes before the end; try each start.
    for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
      // For E3 80 80 (U+3000) the starts at 1 and 2 bytes fail as continuation bytes, and 3
      // matches exactly.
      const auto d = decode(text.substr(text.size() - n));
      if (d.length == n) {
        if (is_white_space(d.cp)) {
          text.remove_suffix(n);
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return text;
}

std::optional<std::uint64_t> parse_plus_digits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps: after 1844674407370955161 a digit 5 still
    // fits and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace tarvik_desktop_lib::shell_text
