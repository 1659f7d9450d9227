// The single byte range of an asset answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace tarvik_desktop_lib::range {

struct Full {
  friend bool operator==(Full, Full) = default;
};
// Bytes first..last inclusive, first <= last < length.
struct Partial {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(Partial, Partial) = default;
};
struct Unsatisfiable {
  friend bool operator==(Unsatisfiable, Unsatisfiable) = default;
};
using RangeDecision = std::variant<Full, Partial, Unsatisfiable>;

// Dispatcher thread: the decision for the "Range" value (none when absent) on a file of
// `length` bytes. Anything but one well-formed "bytes=" range gives the full answer.
RangeDecision decide_range(std::optional<std::string_view> value, std::uint64_t length);

}  // namespace tarvik_desktop_lib::range
