/*
 * Turns a decoded impulse response into a shared, constant item holding a convolution kernel and a
 * normalisation gain, or into a refusal that reads as a code and a sentence. Checks on channels,
 * lengths and rate come first, then resampling, the gain and the kernel, and each refusal returns
 * before an item exists. Kernel preparation has its own failure type, which is mapped onto the
 * same refusal kinds. The load refusal wraps these and adds the rate mismatch found when a slot is
 * filled.
 */
#include "cab_ir.hpp"

#include <cmath>
#include <span>
#include <vector>

#include "resample.hpp"
#include "text.hpp"

namespace tarvik_engine_host::cab_ir {

namespace {

namespace resample = tarvik_amp::resample;
using convolution::prepare::PrepareFailure;

// A null plane counts as zero frames, so two null planes pass the equal-length check and end as
// Empty, while one null plane beside a filled one is refused as unequal.
std::size_t plane_length(const media_decode::Plane& plane) noexcept {
  return plane ? plane->size() : 0;
}

}  // namespace

std::string_view CabIrRefusal::code() const noexcept {
  static constexpr std::string_view kCodes[] = {
      "ir-empty",          "ir-unequal-channel-lengths",   "ir-unsupported-channel-count",
      "ir-too-long",       "ir-source-rate-unsupported",   "ir-transform-failed"};
  // The variant index picks the code, so this table must keep the order of Kind: TooLong is index
  // 3 and yields "ir-too-long".
  return kCodes[kind_.index()];
}

std::string CabIrRefusal::message() const {
  struct Visit {
    std::string operator()(Empty) const { return "cab impulse response has no frames"; }
    std::string operator()(UnequalChannelLengths) const {
      return "cab impulse response channels differ in length";
    }
    std::string operator()(UnsupportedChannelCount c) const {
      return "cab impulse response has " + std::to_string(c.count) +
             " channels; only mono and stereo are supported";
    }
    std::string operator()(TooLong t) const {
      return "cab impulse response is " + std::to_string(t.frames) +
             " host-rate frames long; the maximum is " + std::to_string(t.limit);
    }
    std::string operator()(SourceRateUnsupported r) const {
      return "cab impulse response sample rate " + tarvik_common::text::message_number(r.rate) +
             " cannot be resampled to the host rate";
    }
    std::string operator()(TransformFailed) const {
      return "cab impulse response tail transform failed";
    }
  };
  return std::visit(Visit{}, kind_);
}

std::string_view CabIrLoadRefusal::code() const noexcept {
  if (const auto* refusal = std::get_if<CabIrRefusal>(&kind_)) return refusal->code();
  return "cab-stage-rate-mismatch";
}

std::string CabIrLoadRefusal::message() const {
  if (const auto* refusal = std::get_if<CabIrRefusal>(&kind_)) return refusal->message();
  const auto& m = std::get<RateMismatch>(kind_);
  return "cab impulse response was prepared at " + std::to_string(m.prepared_rate) +
         " Hz but the stream runs at " + std::to_string(m.slot_rate) + " Hz";
}

std::expected<std::shared_ptr<const CabIrItem>, CabIrRefusal> prepare_cab_ir(
    const convolution::prepare::FftPlan& fft_plan, std::uint32_t stream_rate,
    const media_decode::DecodedAudio& ir) {
  const std::size_t channels = ir.planes.size();
  if (channels != 1 && channels != 2) {
    return std::unexpected(CabIrRefusal{CabIrRefusal::UnsupportedChannelCount{channels}});
  }
  const std::size_t frames = plane_length(ir.planes[0]);
  if (channels == 2 && plane_length(ir.planes[1]) != frames) {
    return std::unexpected(CabIrRefusal{CabIrRefusal::UnequalChannelLengths{}});
  }
  if (frames == 0) return std::unexpected(CabIrRefusal{CabIrRefusal::Empty{}});
  const auto ratio = resample::RateRatio::new_ratio(stream_rate, ir.sample_rate);
  if (!ratio) {
    return std::unexpected(CabIrRefusal{CabIrRefusal::SourceRateUnsupported{ir.sample_rate}});
  }
  // Length is judged at the stream rate and before resampling, so an over-long response is refused
  // without the cost of converting it.
  const std::uint64_t converted = resample::RateRatio::output_frames(*ratio, frames);
  const std::uint64_t limit = convolution::length_limit(stream_rate);
  if (converted > limit) {
    return std::unexpected(CabIrRefusal{CabIrRefusal::TooLong{converted, limit}});
  }

  const std::vector<resample::Channel> planes = resample::resample(ir.planes, *ratio);

  double energy = 0.0;
  // One gain, taken from the first channel, serves the whole response, so stereo balance is kept.
  // Samples 3 and 4 give energy 25 and gain 0.2; a silent channel skips the division and keeps 1.
  for (const float x : *planes[0]) energy += static_cast<double>(x) * static_cast<double>(x);
  float gain = 1.0F;
  if (energy > 0.0) {
    const auto candidate = static_cast<float>(1.0 / std::sqrt(energy));
    if (std::isfinite(candidate)) gain = candidate;
  }

  // The spans only view the resampled planes, so `planes` must outlive the prepare call. The
  // samples go in unscaled; the gain travels beside the kernel.
  std::vector<std::span<const float>> spans;
  for (const auto& plane : planes) spans.emplace_back(*plane);
  auto kernel = convolution::prepare::PreparedConvolution::prepare(fft_plan, stream_rate, spans);
  if (!kernel) {
    // The numbers follow the failure's own cases; std::get below relies on 2 being ChannelCount
    // and 3 being TooLong.
    switch (kernel.error().number()) {
      case 0: return std::unexpected(CabIrRefusal{CabIrRefusal::Empty{}});
      case 1: return std::unexpected(CabIrRefusal{CabIrRefusal::UnequalChannelLengths{}});
      case 2: {
        const auto& c = std::get<PrepareFailure::ChannelCount>(kernel.error().kind());
        return std::unexpected(CabIrRefusal{CabIrRefusal::UnsupportedChannelCount{c.count}});
      }
      case 3: {
        const auto& t = std::get<PrepareFailure::TooLong>(kernel.error().kind());
        return std::unexpected(CabIrRefusal{CabIrRefusal::TooLong{t.length, t.limit}});
      }
      default: return std::unexpected(CabIrRefusal{CabIrRefusal::TransformFailed{}});
    }
  }
  auto item = std::make_shared<CabIrItem>();
  item->ir = PreparedCabIr{std::move(*kernel), stream_rate};
  item->normalization_gain = gain;
  return std::shared_ptr<const CabIrItem>(std::move(item));
}

}  // namespace tarvik_engine_host::cab_ir
