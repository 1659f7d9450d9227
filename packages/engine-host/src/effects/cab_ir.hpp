// Cabinet impulse responses: checking a resident decoded response, bringing it to the
// device rate, its normalisation gain and its convolution kernel (connection thread).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "convolution/prepare.hpp"
#include "media_decode.hpp"

namespace tarvik_engine_host::cab_ir {

// A prepared response: the convolution kernel and the rate it was prepared at.
struct PreparedCabIr {
  std::shared_ptr<const convolution::prepare::PreparedConvolution> kernel;
  std::uint32_t rate = 0;
};

// What a cabinet slot publishes: the prepared response and its normalisation gain.
struct CabIrItem {
  PreparedCabIr ir;
  float normalization_gain = 1.0F;
};

// Why a response was refused: six cases with a reason code and a display text.
class CabIrRefusal {
 public:
  struct Empty {};                                                           // 0
  struct UnequalChannelLengths {};                                           // 1
  struct UnsupportedChannelCount { std::uint64_t count = 0; };               // 2
  struct TooLong { std::uint64_t frames = 0; std::uint64_t limit = 0; };     // 3
  struct SourceRateUnsupported { double rate = 0.0; };                       // 4
  struct TransformFailed {};                                                 // 5
  using Kind = std::variant<Empty, UnequalChannelLengths, UnsupportedChannelCount, TooLong,
                            SourceRateUnsupported, TransformFailed>;

  CabIrRefusal(Kind kind) : kind_(kind) {}
  const Kind& kind() const noexcept { return kind_; }
  // The reason code, e.g. "ir-too-long".
  std::string_view code() const noexcept;
  std::string message() const;

 private:
  Kind kind_;
};

// A refusal while loading into a cabinet slot: the response's own, or a kernel prepared
// at another rate than the slot's (case 6).
class CabIrLoadRefusal {
 public:
  struct RateMismatch {
    std::uint32_t prepared_rate = 0;
    std::uint32_t slot_rate = 0;
  };
  using Kind = std::variant<CabIrRefusal, RateMismatch>;

  CabIrLoadRefusal(Kind kind) : kind_(kind) {}
  const Kind& kind() const noexcept { return kind_; }
  std::string_view code() const noexcept;
  std::string message() const;

 private:
  Kind kind_;
};

// Connection thread: checks the channel count, equal lengths, that there are frames, that
// the rate converts to `stream_rate` and the converted length fits 0.512 s, in that
// order; converts with the offline resampler; the gain 1 / sqrt(sum of squares) of the
// converted first channel (1 when that is not positive or not finite); then the kernel.
std::expected<std::shared_ptr<const CabIrItem>, CabIrRefusal> prepare_cab_ir(
    const convolution::prepare::FftPlan& fft_plan, std::uint32_t stream_rate,
    const media_decode::DecodedAudio& ir);

}  // namespace tarvik_engine_host::cab_ir
