// Amp model loading: the bytes of a Neural Amp Modeler model file become a warmed model
// that the audio thread can run at once, at the device rate, or a refusal with a stable
// reason code. Runs on the connection thread; prints nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "amp_rate.hpp"
#include "nam.hpp"

namespace tarvik_amp::amp_core {

// Why a model was not loaded: seven kinds, each with a stable reason code, a display
// text and numeric details (the engine host's effect device state reads all three).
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

  AmpModelRefusal(Kind kind) : kind_(kind) {}  // NOLINT: a kind is a refusal

  const Kind& kind() const noexcept { return kind_; }
  // The reason code, e.g. "amp-model-not-utf8".
  std::string_view code() const noexcept;
  // The display text.
  std::string text() const;
  std::string message() const { return text(); }
  // The details as (key, number) pairs, in order: none, ("dilation"), ("expected",
  // "found") or ("modelSampleRate", "streamSampleRate").
  std::vector<std::pair<std::string, double>> details() const;

 private:
  Kind kind_;
};

// A model ready for the audio thread; created whole and moved only boxed.
struct LoadedAmpModel {
  std::optional<double> loudness;  // dB, widened from the runner's single precision
  double model_rate = nam::kDefaultSampleRate;
  std::uint64_t receptive_field = 0;
  std::optional<amp_rate::AmpRateConversion> conversion;
  std::unique_ptr<nam::Model> model;

  // Audio thread: runs the model over a mono block of at most the loading `max_block`
  // samples in place, directly or through the rate conversion and its queue (a block for
  // which too few converted samples are queued keeps its samples).
  void process(std::span<float> block) noexcept;
  // Audio thread: the model back to its warmed state and the conversion emptied.
  void reset() noexcept;
};

// Connection thread: the refusal for a runner failure.
AmpModelRefusal refusal_for(const nam::RunnerError& error);

// Connection thread: ceil(receptive_field / 128) blocks of 128 zero samples through the
// model; that state becomes the one a reset restores.
void warm(nam::Model& model, std::uint64_t receptive_field);

// Connection thread: the eight loading steps; the first failure decides.
std::expected<std::unique_ptr<LoadedAmpModel>, AmpModelRefusal> load_amp_model(std::string_view bytes,
                                                                               std::uint32_t stream_rate,
                                                                               std::uint32_t max_block);

// Any thread: whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

}  // namespace tarvik_amp::amp_core
