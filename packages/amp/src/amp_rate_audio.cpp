// Audio-thread half of the model-rate conversion: no allocation, no lock.
#include <algorithm>
#include <cstring>

#include "amp_rate.hpp"

namespace tarvik_amp::amp_rate {

std::span<float> AmpRateConversion::to_model_rate(std::span<const float> block) noexcept {
  if (block.size() > max_block_) {
    return {};
  }
  const auto converted = input_.process(block, block.size());
  // Failure is signalled by null data, not by size: a short block may convert to zero samples and
  // still succeed.
  if (!converted || converted->size() > scratch_.size()) {
    return {};
  }
  std::copy(converted->begin(), converted->end(), scratch_.begin());
  return {scratch_.data(), converted->size()};
}

bool AmpRateConversion::from_model_rate(std::span<float> block,
                                        std::span<const float> model_samples) noexcept {
  const auto back = output_.process(model_samples, model_samples.size());
  // fill_ never exceeds the queue size, so the subtraction cannot wrap.
  if (!back || back->size() > queue_.size() - fill_) {
    return false;
  }
  std::copy(back->begin(), back->end(), queue_.begin() + static_cast<std::ptrdiff_t>(fill_));
  fill_ += back->size();
  const std::size_t n = block.size();
  // The samples just appended stay queued and count towards the next block.
  if (fill_ < n) {
    return false;
  }
  std::copy_n(queue_.begin(), n, block.begin());
  // The ranges may overlap, hence memmove. With 130 queued and a block of 128, the last 2 move to
  // the front.
  std::memmove(queue_.data(), queue_.data() + n, (fill_ - n) * sizeof(float));
  fill_ -= n;
  return true;
}

void AmpRateConversion::reset() noexcept {
  input_.reset();
  output_.reset();
  std::fill(scratch_.begin(), scratch_.end(), 0.0f);
  std::fill(queue_.begin(), queue_.end(), 0.0f);
  fill_ = 0;
}

}  // namespace tarvik_amp::amp_rate
