// Why a neural amp model was not loaded: seven kinds, each with a stable reason code, a
// display text and numeric details for the page's effect device state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvik_amp::amp_core {

class AmpModelRefusal {
 public:
  struct NotUtf8 {};
  struct MalformedJson {};
  struct UnsupportedArchitecture {};
  struct UnsupportedFeature {};
  struct WeightCountMismatch {
    std::uint64_t expected = 0;
    std::uint64_t found = 0;
  };
  struct UnsupportedHeadDilation {
    std::uint64_t dilation = 0;
  };
  struct UnconvertibleRate {
    double model_rate = 0.0;
    std::uint32_t stream_rate = 0;
  };
  using Kind = std::variant<NotUtf8, MalformedJson, UnsupportedArchitecture, UnsupportedFeature,
                            WeightCountMismatch, UnsupportedHeadDilation, UnconvertibleRate>;

  AmpModelRefusal(Kind kind) : kind_(kind) {}

  const Kind& kind() const noexcept { return kind_; }
  // The reason code, e.g. "amp-model-not-utf8".
  std::string_view code() const noexcept;
  // The display text.
  std::string text() const;
  std::string message() const { return text(); }
  // The details as (key, number) pairs, in order.
  std::vector<std::pair<std::string, double>> details() const;

 private:
  Kind kind_;
};

}  // namespace tarvik_amp::amp_core
