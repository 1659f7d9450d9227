// The "ora" voice filter: up to four cascaded biquad stages (transposed direct form II)
// sharing one set of coefficients, with a 512-step logarithmic cutoff table from 20 Hz to
// just below half the sample rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvik_engine_host::ora_filter {

inline constexpr std::size_t kCutoffSteps = 512;
inline constexpr std::size_t kMaxStages = 4;
inline constexpr std::uint8_t kNoMode = 5;

struct OraFilterSettings {
  double resonance = 0.0;         // Q before division by stages^1.25
  std::uint32_t stage_count = 1;  // 1..4 (clamped)
  std::uint8_t mode = 0;          // 0 low-pass, 1 high-pass, 2 band-pass, 3 notch, 4 all-pass
};

struct Coefficients {
  double b0 = 0.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
};

class OraFilter {
 public:
  // Any thread: builds the cutoff table for `sample_rate` (48,000 Hz when that is not a
  // finite number above 0).
  explicit OraFilter(double sample_rate);

  // Audio thread: filters min(in, out, cutoff) samples; `cutoff` is the normalised
  // cutoff per sample (0 is 20 Hz, 1 the top of the table).
  void process(std::span<const float> in, std::span<float> out, std::span<const float> cutoff,
               const OraFilterSettings& settings) noexcept;

  // Audio thread: stage state and coefficients to zero, caches forgotten.
  void reset() noexcept;

  double table(std::size_t step) const noexcept { return table_[step]; }
  double sample_rate() const noexcept { return rate_; }
  const Coefficients& coefficients() const noexcept { return c_; }
  const std::array<double, 2>& stage_state(std::size_t stage) const noexcept { return state_[stage]; }

 private:
  void compute(std::size_t step, std::uint8_t mode, double q) noexcept;

  std::optional<std::size_t> cached_step_;
  std::optional<double> cached_resonance_;
  std::optional<std::uint32_t> stages_in_use_;
  std::array<double, kCutoffSteps> table_{};
  double rate_ = 48000.0;
  std::array<std::array<double, 2>, kMaxStages> state_{};
  Coefficients c_;
  std::uint8_t cached_mode_ = kNoMode;
};

}  // namespace tarvik_engine_host::ora_filter
