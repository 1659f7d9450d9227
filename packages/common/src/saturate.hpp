// Saturating conversions of numbers that come from outside (the page, files).
// A plain cast of an out-of-range or NaN double to an integer is undefined behaviour,
// so every such value goes through these: NaN gives 0, values below the target's range
// give its minimum (0 for unsigned targets), values above give its maximum, and the
// fraction is truncated toward zero.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace tarvik_common::saturate {

// Any thread: the integer nearest `value` toward zero, clamped to T's range.
template <std::integral T>
constexpr T to_int(double value) noexcept {
  if (std::isnan(value)) {
    return T{0};
  }
  // 2^digits is exactly representable as a double; compare before any cast.
  constexpr double upper = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
  if (value >= upper) {
    return std::numeric_limits<T>::max();
  }
  if (value <= lower) {
    return std::numeric_limits<T>::min();
  }
  if constexpr (std::is_unsigned_v<T>) {
    if (value < 0.0) {
      return T{0};
    }
  }
  return static_cast<T>(value);
}

// Any thread: `value` rounded half away from zero, then clamped as `to_int`.
template <std::integral T>
constexpr T round_to_int(double value) noexcept {
  if (std::isnan(value)) {
    return T{0};
  }
  return to_int<T>(std::round(value));
}

// Any thread: an integer of one type clamped into another.
template <std::integral To, std::integral From>
constexpr To narrow(From value) noexcept {
  if (std::cmp_less(value, std::numeric_limits<To>::min())) {
    return std::numeric_limits<To>::min();
  }
  if (std::cmp_greater(value, std::numeric_limits<To>::max())) {
    return std::numeric_limits<To>::max();
  }
  return static_cast<To>(value);
}

// Any thread: a + b, or the largest uint64_t when the sum would wrap.
constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Any thread: true when `value` is finite, not negative, whole and fits in uint64_t.
constexpr bool is_whole_u64(double value) noexcept {
  return std::isfinite(value) && value >= 0.0 && value < 18446744073709551616.0 &&
         std::trunc(value) == value;
}

}  // namespace tarvik_common::saturate
