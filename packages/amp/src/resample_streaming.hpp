// Block-by-block sample-rate conversion with state, on the polyphase design of
// `resample` with the streaming parameters (32 taps per phase, 84 dB, cutoff 0.87).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "resample.hpp"

namespace tarvik_amp::resample::streaming {

// Why `StreamingResampler::new_resampler` refused.
struct ResamplerRefusal {
  std::uint32_t output_rate = 0;
  double input_rate = 0.0;
  std::string message() const;
};

// Why one `process` call failed.
enum class ProcessError : std::uint8_t {
  InputTooLong,  // more samples than `max_in`; the history is untouched
  OutputFull,    // the block produced more than the output buffer holds
};

class StreamingResampler {
 public:
  // Connection thread: a resampler from `input_rate` to `output_rate` taking blocks of at
  // most `max_in` samples; every buffer is allocated here. Refused when the rates give no
  // `RateRatio`.
  static std::expected<StreamingResampler, ResamplerRefusal> new_resampler(std::uint32_t output_rate,
                                                                           std::uint32_t max_in,
                                                                           double input_rate);

  // Audio thread: converts `count` samples of `input`; the result is a view of the output
  // buffer (or of `input` when 1:1), valid until the next call.
  std::expected<std::span<const float>, ProcessError> process(std::span<const float> input,
                                                              std::size_t count) noexcept;

  // Audio thread: history zeroed, phase 0, write position E - 1.
  void reset() noexcept;

  bool is_identity() const noexcept { return up_ == down_; }
  std::uint32_t up() const noexcept { return up_; }
  std::uint32_t down() const noexcept { return down_; }
  std::uint32_t half_len() const noexcept { return half_len_; }
  std::uint32_t max_in() const noexcept { return max_in_; }
  std::size_t history_len() const noexcept { return history_len_; }
  std::size_t output_capacity() const noexcept { return output_.size(); }

 private:
  // Taps regrouped per phase: row p holds tap[p + L i] for i = 0 .. E - 1 (zero past the
  // end of the filter), so each output is one contiguous dot product.
  std::vector<float> phase_taps_;
  std::vector<std::uint32_t> phase_terms_;  // per phase: taps within the filter, at most E
  // The ring of E = 2H / L + 1 samples, each written twice (at w and w + E) so the newest
  // E samples always lie contiguous, read backwards from w + E.
  std::vector<float> history_;
  std::size_t history_len_ = 0;
  std::vector<float> output_;   // ceil(max_in * L / M) samples
  std::uint32_t up_ = 1;
  std::uint32_t down_ = 1;
  std::uint32_t half_len_ = 0;
  std::uint32_t phase_ = 0;
  std::uint32_t write_pos_ = 0;
  std::uint32_t max_in_ = 0;
};

}  // namespace tarvik_amp::resample::streaming
