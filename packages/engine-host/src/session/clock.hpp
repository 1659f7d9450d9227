// The process-wide engine time origin: one monotonic instant taken when the listener is
// ready. Every connection's engine time is the time elapsed since it.
#pragma once

#include <chrono>

namespace tarvik_engine_host::clock {

class MonotonicClock {
 public:
  // Any thread: the instant now.
  MonotonicClock() : origin_(std::chrono::steady_clock::now()) {}

  // Any thread: time elapsed since the origin.
  std::chrono::nanoseconds elapsed() const { return std::chrono::steady_clock::now() - origin_; }

  // Any thread: time elapsed since the origin in milliseconds, computed as
  // (whole seconds + nanoseconds / 1e9) x 1000.
  double elapsed_ms() const {
    const auto ns = elapsed().count();
    const auto whole = ns / 1'000'000'000;
    const auto frac = ns % 1'000'000'000;
    return (static_cast<double>(whole) + static_cast<double>(frac) / 1e9) * 1000.0;
  }

 private:
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace tarvik_engine_host::clock
