/*
 * Builds the streaming resampler, regrouping the filter's taps by phase and sizing its buffers up
 * front, and words the message for a refused pair of rates.
 */
#include "resample_streaming.hpp"

#include "text.hpp"

namespace tarvik_amp::resample::streaming {

std::string ResamplerRefusal::message() const {
  return "no streaming conversion from " + tarvik_common::text::message_number(input_rate) + " Hz to " +
         std::to_string(output_rate) + " Hz";
}

std::expected<StreamingResampler, ResamplerRefusal> StreamingResampler::new_resampler(
    std::uint32_t output_rate, std::uint32_t max_in, double input_rate) {
  const std::optional<RateRatio> ratio = RateRatio::new_ratio(output_rate, input_rate);
  if (!ratio) {
    return std::unexpected(ResamplerRefusal{output_rate, input_rate});
  }
  StreamingResampler r;
  r.max_in_ = max_in;
  if (ratio->is_identity()) {
    // At 1:1 the buffers stay empty and up_ and down_ keep their default of 1, which is what
    // is_identity tests.
    return r;
  }
  const FilterDesign design = FilterDesign::for_ratio(*ratio, kStreamingDesign);
  r.up_ = design.up;
  r.down_ = design.down;
  r.half_len_ = design.half_len;
  // For 48000 from 44100, half_len is 32 * 160 = 5120, so e = 65.
  const std::size_t e = 2 * static_cast<std::size_t>(design.half_len) / design.up + 1;
  r.history_len_ = e;
  r.phase_taps_.assign(static_cast<std::size_t>(design.up) * e, 0.0f);
  r.phase_terms_.assign(design.up, 0);
  for (std::size_t p = 0; p < design.up; ++p) {
    std::size_t i = 0;
    // The 10241 taps of that example fill 65 places in phase 0 but 64 in the others, whose last
    // place stays zero.
    for (; i < e && p + design.up * i < design.taps.size(); ++i) {
      r.phase_taps_[p * e + i] = static_cast<float>(design.taps[p + design.up * i]);
    }
    r.phase_terms_[p] = static_cast<std::uint32_t>(i);
  }
  r.history_.assign(2 * e, 0.0f);
  r.output_.assign(RateRatio::output_frames(*ratio, max_in), 0.0f);
  r.write_pos_ = static_cast<std::uint32_t>(e - 1);
  return r;
}

}  // namespace tarvik_amp::resample::streaming
