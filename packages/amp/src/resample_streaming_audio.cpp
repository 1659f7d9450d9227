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
  const std::size_t e = history_.size();
  const std::size_t n_taps = taps_.size();
  const float* taps = taps_.data();
  const float* hist = history_.data();
  std::size_t produced = 0;
  for (std::size_t s = 0; s < count; ++s) {
    write_pos_ = static_cast<std::uint32_t>((write_pos_ + 1) % e);
    history_[write_pos_] = input[s];
    while (phase_ < up_) {
      if (produced == output_.size()) {
        return std::unexpected(ProcessError::OutputFull);
      }
      // Newest sample first, the history read backwards and wrapping; at most E terms.
      const std::size_t terms = std::min(e, (n_taps - phase_ + up_ - 1) / up_);
      double acc = 0.0;
      std::size_t pos = write_pos_;
      std::size_t tap = phase_;
      for (std::size_t i = 0; i < terms; ++i) {
        acc += static_cast<double>(hist[pos]) * static_cast<double>(taps[tap]);
        tap += up_;
        pos = pos == 0 ? e - 1 : pos - 1;
      }
      output_[produced++] = static_cast<float>(acc);
      phase_ += down_;
    }
    phase_ -= up_;
  }
  return std::span<const float>(output_.data(), produced);
}

void StreamingResampler::reset() noexcept {
  std::fill(history_.begin(), history_.end(), 0.0f);
  phase_ = 0;
  write_pos_ = history_.empty() ? 0 : static_cast<std::uint32_t>(history_.size() - 1);
}

}  // namespace tarvik_amp::resample::streaming
