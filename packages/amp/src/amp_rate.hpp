// Model-rate conversion: a neural amp model captured at one rate runs on a device at
// another through a pair of streaming resamplers and an output queue.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "resample_streaming.hpp"

namespace tarvik_amp::amp_rate {

// Why a conversion cannot be built; the caller reports its own reason.
struct ConversionRefusal {
  std::uint32_t stream_rate = 0;
  double model_rate = 0.0;
  std::string message() const;
};

class AmpRateConversion {
 public:
  // Connection thread: none when the rates are equal, else a conversion for blocks of up
  // to `max_block` device-rate frames with every buffer allocated, or a refusal (a bad
  // model rate, a zero device rate, reduced terms above 4096, or a model rate so far above
  // the device rate that one block would give more than floor(5 * max_block / 4) model
  // samples).
  static std::expected<std::optional<AmpRateConversion>, ConversionRefusal> new_conversion(
      std::uint32_t stream_rate, std::uint32_t max_block, double model_rate);

  // Audio thread: passes `block` (device-rate samples) through the model at its own rate.
  // `model` is called with the model-rate samples to process in place. When at least
  // block.size() converted samples are queued afterwards, the first ones replace the block;
  // otherwise (and on any resampler, scratch or queue failure, or a block longer than the
  // conversion's) the block keeps its samples. Returns whether the block was replaced.
  template <typename Model>
  bool process_block(std::span<float> block, Model&& model) noexcept {
    const std::span<float> scratch = to_model_rate(block);
    if (scratch.data() == nullptr) {
      return false;
    }
    model(scratch);
    return from_model_rate(block, scratch);
  }

  // Audio thread: both histories, the scratch and the queue zeroed, phases 0, write
  // positions E - 1, fill 0.
  void reset() noexcept;

  std::uint32_t max_block() const noexcept { return max_block_; }
  // C: the most model-rate samples one block can produce.
  std::size_t model_block() const noexcept { return scratch_.size(); }
  std::size_t queue_capacity() const noexcept { return queue_.size(); }
  std::size_t queue_fill() const noexcept { return fill_; }
  const resample::streaming::StreamingResampler& input() const noexcept { return input_; }
  const resample::streaming::StreamingResampler& output() const noexcept { return output_; }

 private:
  AmpRateConversion(resample::streaming::StreamingResampler in, resample::streaming::StreamingResampler out)
      : input_(std::move(in)), output_(std::move(out)) {}

  // The block at the model rate in the scratch, or an empty span without data on failure.
  std::span<float> to_model_rate(std::span<const float> block) noexcept;
  bool from_model_rate(std::span<float> block, std::span<const float> model_samples) noexcept;

  resample::streaming::StreamingResampler input_;
  resample::streaming::StreamingResampler output_;
  std::vector<float> scratch_;  // C samples
  std::vector<float> queue_;    // max_block + E' samples
  std::size_t fill_ = 0;
  std::uint32_t max_block_ = 0;
};

}  // namespace tarvik_amp::amp_rate
