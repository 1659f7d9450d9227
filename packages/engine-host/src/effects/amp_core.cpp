/*
 * Turns a stored refusal into a fixed code, a sentence and numeric pairs. All three are chosen by
 * the alternative the variant holds, so they agree on the kind without a separate tag. The code
 * depends on the order of the alternatives, the sentence and the details on their types.
 */
#include "amp_core.hpp"

#include <array>

#include "text.hpp"

namespace tarvik_amp::amp_core {

namespace {

// Indexed by the variant's alternative number, so the order must match `Kind`: a
// WeightCountMismatch has index 4 and gives the fifth string. Reordering `Kind` alone would still
// compile but return the wrong codes.
constexpr std::array<std::string_view, 7> kCodes = {
    "amp-model-not-utf8",
    "amp-model-malformed-json",
    "amp-model-unsupported-architecture",
    "amp-model-unsupported-feature",
    "amp-model-weight-count-mismatch",
    "amp-model-head-dilation-unsupported",
    "amp-model-unconvertible-rate",
};

std::string number(double value) { return tarvik_common::text::message_number(value); }

// Inherits the call operator of every lambda it is given, so std::visit picks one by the held type
// and a kind without a lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string_view AmpModelRefusal::code() const noexcept { return kCodes[kind_.index()]; }

std::string AmpModelRefusal::text() const {
  return std::visit(
      Overload{
          [](const NotUtf8&) -> std::string { return "amp model bytes are not UTF-8"; },
          [](const MalformedJson&) -> std::string { return "amp model is not readable .nam JSON"; },
          [](const UnsupportedArchitecture&) -> std::string {
            return "amp model declares an architecture this core cannot run";
          },
          [](const UnsupportedFeature&) -> std::string {
            return "amp model uses a feature this core does not implement";
          },
          [](const WeightCountMismatch& k) {
            return "amp model config implies " + std::to_string(k.expected) + " weights but the file has " +
                   std::to_string(k.found);
          },
          [](const UnsupportedHeadDilation& k) {
            return "amp model carries head_dilation " + std::to_string(k.dilation) +
                   ", which this core cannot render";
          },
          [](const UnconvertibleRate& k) {
            return "amp model was captured at " + number(k.model_rate) +
                   " Hz, which this host cannot convert to the stream's " + std::to_string(k.stream_rate) +
                   " Hz";
          },
      },
      kind_);
}

std::vector<std::pair<std::string, double>> AmpModelRefusal::details() const {
  if (const auto* k = std::get_if<WeightCountMismatch>(&kind_)) {
    // The counts go out as doubles, which hold integers exactly only up to 2^53.
    return {{"expected", static_cast<double>(k->expected)}, {"found", static_cast<double>(k->found)}};
  }
  if (const auto* k = std::get_if<UnsupportedHeadDilation>(&kind_)) {
    return {{"dilation", static_cast<double>(k->dilation)}};
  }
  if (const auto* k = std::get_if<UnconvertibleRate>(&kind_)) {
    return {{"modelSampleRate", k->model_rate}, {"streamSampleRate", static_cast<double>(k->stream_rate)}};
  }
  return {};
}

}  // namespace tarvik_amp::amp_core
