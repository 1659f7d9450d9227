#include "text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvik_common::text {

std::string message_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return "0";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string os_error(int error_number) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* msg = strerror_r(error_number, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace tarvik_common::text
