/*
 * Keeps the most recent frame counts in a ring and, on demand, fits a line through them whose
 * slope minus one is the drift. Recording overwrites the oldest entry once the ring is full, and a
 * reading leaves it unchanged. Nothing here locks, so the two must not overlap.
 */
#include "drift_probe.hpp"

#include <cstdio>

namespace tarvik_engine_host::drift_probe {

std::string DriftReading::notice() const {
  if (const Measured* m = std::get_if<Measured>(&value_)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f ppm", m->ppm);
    return text;
  }
  if (std::holds_alternative<NotMeasured>(value_)) return "not measured (span too short)";
  return "not applicable (single clock)";
}

void DriftProbe::record(std::uint64_t input_frames, std::uint64_t output_frames, double time_ms) noexcept {
  if (!started_) {
    started_ = true;
    origin_input_ = input_frames;
    origin_output_ = output_frames;
    origin_time_ms_ = time_ms;
  }
  // A count below its origin is stored as 0, where the unsigned subtraction would wrap to a huge
  // value.
  const auto since = [](std::uint64_t v, std::uint64_t origin) {
    return static_cast<double>(v > origin ? v - origin : 0);
  };
  ring_[next_] = Sample{since(input_frames, origin_input_), since(output_frames, origin_output_), time_ms};
  next_ = (next_ + 1) % kSamples;
  if (held_ < kSamples) ++held_;
  latest_ms_ = time_ms;
}

std::optional<double> DriftProbe::drift_ppm() const noexcept {
  if (held_ < 2) return std::nullopt;
  // Until the ring is full slot 0 is the oldest; afterwards it is next_, the slot due to be
  // overwritten.
  const std::size_t oldest = held_ < kSamples ? 0 : next_;
  if (latest_ms_ - ring_[oldest].time_ms < kMinSpanMs) return std::nullopt;
  double mx = 0.0;
  double my = 0.0;
  for (std::size_t i = 0; i < held_; ++i) {
    mx += ring_[i].input;
    my += ring_[i].output;
  }
  mx /= static_cast<double>(held_);
  my /= static_cast<double>(held_);
  double sxx = 0.0;
  double sxy = 0.0;
  for (std::size_t i = 0; i < held_; ++i) {
    const double dx = ring_[i].input - mx;
    sxx += dx * dx;
    sxy += dx * (ring_[i].output - my);
  }
  if (!(sxx > 0.0)) return std::nullopt;
  // If the output gains 48,048 frames for each 48,000 of input, the slope is 1.001 and the result
  // 1000 ppm.
  return (sxy / sxx - 1.0) * 1'000'000.0;
}

}  // namespace tarvik_engine_host::drift_probe
