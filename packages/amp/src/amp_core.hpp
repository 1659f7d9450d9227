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
#include <vector>

#include "amp_rate.hpp"
#include "nam.hpp"

namespace tarvik_amp::amp_core {

class AmpModelRefusal {
 public:
  enum class Case : std::uint8_t {
    NotUtf8,
    MalformedJson,
    UnsupportedArchitecture,
    UnsupportedFeature,
    WeightCountMismatch,
    HeadDilationUnsupported,
    UnconvertibleRate,
  };

  static AmpModelRefusal not_utf8() { return AmpModelRefusal(Case::NotUtf8); }
  static AmpModelRefusal malformed_json() { return AmpModelRefusal(Case::MalformedJson); }
  static AmpModelRefusal unsupported_architecture() { return AmpModelRefusal(Case::UnsupportedArchitecture); }
  static AmpModelRefusal unsupported_feature() { return AmpModelRefusal(Case::UnsupportedFeature); }
  static AmpModelRefusal weight_count_mismatch(std::uint64_t expected, std::uint64_t found);
  static AmpModelRefusal head_dilation_unsupported(std::uint64_t dilation);
  static AmpModelRefusal unconvertible_rate(double model_rate, std::uint32_t stream_rate);

  Case kind() const noexcept { return kind_; }
  // The reason code, e.g. "amp-model-not-utf8".
  std::string_view code() const noexcept;
  // The display text.
  std::string message() const;
  // The numeric details in order: none, ("dilation"), ("expected", "found") or
  // ("modelSampleRate", "streamSampleRate").
  std::vector<std::pair<std::string, double>> details() const;

  std::uint64_t expected() const noexcept { return expected_; }
  std::uint64_t found() const noexcept { return found_; }
  std::uint64_t dilation() const noexcept { return dilation_; }
  double model_sample_rate() const noexcept { return model_rate_; }
  std::uint32_t stream_sample_rate() const noexcept { return stream_rate_; }

 private:
  explicit AmpModelRefusal(Case kind) : kind_(kind) {}
  Case kind_;
  std::uint64_t expected_ = 0;
  std::uint64_t found_ = 0;
  std::uint64_t dilation_ = 0;
  double model_rate_ = 0.0;
  std::uint32_t stream_rate_ = 0;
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
