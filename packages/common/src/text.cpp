#include "text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace tarvik_common::text {

std::string message_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return "0";
  // Shortest round-trip digits first (scientific form), then laid out without exponent:
  // the fixed form of to_chars would print the exact binary expansion of large values.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // value = 0.digits x 10^(exponent + 1)
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string os_error(int error_number) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* msg = strerror_r(error_number, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace tarvik_common::text
