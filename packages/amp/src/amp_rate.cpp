/*
 * Builds the conversion between device rate and model rate, with every buffer sized up front for
 * the largest block. Equal rates yield an empty optional instead of a conversion. Otherwise one
 * resampler feeds the model and a second brings its output back.
 */
#include "amp_rate.hpp"

#include "text.hpp"

namespace tarvik_amp::amp_rate {

using resample::RateRatio;
using resample::streaming::StreamingResampler;

std::string ConversionRefusal::message() const {
  return "no model-rate conversion from " + std::to_string(stream_rate) + " Hz to " +
         tarvik_common::text::message_number(model_rate) + " Hz";
}

std::expected<std::optional<AmpRateConversion>, ConversionRefusal> AmpRateConversion::new_conversion(
    std::uint32_t stream_rate, std::uint32_t max_block, double model_rate) {
  const ConversionRefusal refusal{stream_rate, model_rate};
  const std::optional<RateRatio> ratio = RateRatio::new_ratio(stream_rate, model_rate);
  if (!ratio) {
    return std::unexpected(refusal);
  }
  if (ratio->is_identity()) {
    return std::optional<AmpRateConversion>{};
  }
  // The rate check made model_rate a whole number up to 2^32 - 1.
  const auto model = static_cast<std::uint64_t>(model_rate);
  // Rounds up, in 64 bits so the product cannot wrap. With 128 frames at 44,100 Hz and a 48,000 Hz
  // model, 139.3 becomes 140, within the limit of 160; a 96,000 Hz model on a 48,000 Hz stream
  // needs 256 and is refused.
  const std::uint64_t c = (static_cast<std::uint64_t>(max_block) * model + stream_rate - 1) / stream_rate;
  if (5ULL * max_block / 4 < c) {
    return std::unexpected(refusal);
  }
  auto in = StreamingResampler::new_resampler(static_cast<std::uint32_t>(model), max_block, stream_rate);
  auto out = StreamingResampler::new_resampler(stream_rate, static_cast<std::uint32_t>(c), model_rate);
  if (!in || !out) {
    return std::unexpected(refusal);
  }
  // E': the most device-rate samples C model-rate samples give back (ratio stream:model).
  const std::uint64_t e_prime = RateRatio::output_frames(*ratio, c);
  AmpRateConversion conv(std::move(*in), std::move(*out));
  conv.scratch_.assign(c, 0.0f);
  // Room for a full block of waiting samples plus the most one call can append.
  conv.queue_.assign(max_block + e_prime, 0.0f);
  conv.max_block_ = max_block;
  return std::optional<AmpRateConversion>(std::move(conv));
}

}  // namespace tarvik_amp::amp_rate
