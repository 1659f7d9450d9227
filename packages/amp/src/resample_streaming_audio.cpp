// Audio-thread half of the streaming resampler: no allocation, no lock.
#include <algorithm>

#include "resample_streaming.hpp"

namespace tarvik_amp::resample::streaming {

std::expected<std::span<const float>, ProcessError> StreamingResampler::process(std::span<const float> input,
                                                                                std::size_t count) noexcept {
  if (count > max_in_ || count > input.size()) {
    return std::unexpected(ProcessError::InputTooLong);
  }
  if (is_identity()) {
    return input.first(count);
  }
  const std::size_t e = history_len_;
  float* hist = history_.data();
  std::size_t produced = 0;
  for (std::size_t s = 0; s < count; ++s) {
    write_pos_ = static_cast<std::uint32_t>((write_pos_ + 1) % e);
    hist[write_pos_] = input[s];
    hist[write_pos_ + e] = input[s];
    // hist[newest + E - i] is the sample i steps back, for i = 0 .. E - 1.
    const float* newest = hist + write_pos_ + e;
    while (phase_ < up_) {
      if (produced == output_.size()) {
        return std::unexpected(ProcessError::OutputFull);
      }
      const float* taps = phase_taps_.data() + static_cast<std::size_t>(phase_) * e;
      const std::size_t terms = phase_terms_[phase_];
      // Four partial sums in double precision (one long chain of additions would bound
      // the speed by the adder's latency), combined pairwise.
      double acc[4] = {0.0, 0.0, 0.0, 0.0};
      std::size_t i = 0;
      for (; i + 4 <= terms; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
          acc[k] += static_cast<double>(*(newest - i - k)) * static_cast<double>(taps[i + k]);
        }
      }
      for (; i < terms; ++i) {
        acc[0] += static_cast<double>(*(newest - i)) * static_cast<double>(taps[i]);
      }
      output_[produced++] = static_cast<float>((acc[0] + acc[1]) + (acc[2] + acc[3]));
      phase_ += down_;
    }
    phase_ -= up_;
  }
  return std::span<const float>(output_.data(), produced);
}

void StreamingResampler::reset() noexcept {
  std::fill(history_.begin(), history_.end(), 0.0f);
  phase_ = 0;
  write_pos_ = history_len_ == 0 ? 0 : static_cast<std::uint32_t>(history_len_ - 1);
}

}  // namespace tarvik_amp::resample::streaming
