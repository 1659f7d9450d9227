/*
 * Turns model file bytes into a warmed, runnable model, or into a refusal that names the reason.
 * Checks on the raw bytes and on the JSON tape come before the parse, and the rate and work limits
 * are tested before the model is built, so each costlier step sees only input that passed the
 * cheaper ones. A failure is held as one variant alternative, and its code, text and details are
 * all derived from that alternative when asked for.
 */
#include "amp_core.hpp"

#include <array>
#include <cmath>

#include "json_tape.hpp"
#include "text.hpp"

namespace tarvik_amp::amp_core {

using tarvik_common::json::JsonTape;
using Kind = JsonTape::Kind;

namespace {

// Looked up by the variant's index, so the order must match the alternatives of
// AmpModelRefusal::Kind: WeightCountMismatch is index 4 and gives the fifth string. A new kind
// needs its entry at the same position, as the lookup has no range check.
constexpr std::array<std::string_view, 7> kCodes = {
    "amp-model-not-utf8",
    "amp-model-malformed-json",
    "amp-model-unsupported-architecture",
    "amp-model-unsupported-feature",
    "amp-model-weight-count-mismatch",
    "amp-model-head-dilation-unsupported",
    "amp-model-unconvertible-rate",
};

}  // namespace

std::string_view AmpModelRefusal::code() const noexcept { return kCodes[kind_.index()]; }

std::string AmpModelRefusal::text() const {
  using tarvik_common::text::message_number;
  if (const auto* k = std::get_if<WeightCountMismatch>(&kind_)) {
    std::string s = "amp model config implies ";
    s += std::to_string(k->expected);
    s += " weights but the file has ";
    s += std::to_string(k->found);
    return s;
  }
  if (const auto* k = std::get_if<UnsupportedHeadDilation>(&kind_)) {
    std::string s = "amp model carries head_dilation ";
    s += std::to_string(k->dilation);
    s += ", which this core cannot render";
    return s;
  }
  if (const auto* k = std::get_if<UnconvertibleRate>(&kind_)) {
    std::string s = "amp model was captured at ";
    s += message_number(k->model_rate);
    s += " Hz, which this host cannot convert to the stream's ";
    s += std::to_string(k->stream_rate);
    s += " Hz";
    return s;
  }
  // The three kinds that carry numbers have returned by now and are the last alternatives of the
  // variant, so the index is 0 to 3 here. A plain kind added after them would read past this
  // array.
  static constexpr std::array<std::string_view, 4> kPlain = {
      "amp model bytes are not UTF-8",
      "amp model is not readable .nam JSON",
      "amp model declares an architecture this core cannot run",
      "amp model uses a feature this core does not implement",
  };
  return std::string(kPlain[kind_.index()]);
}

std::vector<std::pair<std::string, double>> AmpModelRefusal::details() const {
  if (const auto* k = std::get_if<WeightCountMismatch>(&kind_)) {
    // Counts above 2^53 may be rounded in the conversion to double; text() prints them exactly.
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

AmpModelRefusal refusal_for(const nam::RunnerError& error) {
  switch (error.kind) {
    case nam::ErrorKind::NotModelFile:
      return AmpModelRefusal(AmpModelRefusal::MalformedJson{});
    case nam::ErrorKind::UnbuildableArchitecture:
      return AmpModelRefusal(AmpModelRefusal::UnsupportedArchitecture{});
    case nam::ErrorKind::WeightCountMismatch:
      return AmpModelRefusal(AmpModelRefusal::WeightCountMismatch{error.expected, error.found});
    // Other leaves the switch and shares the unsupported-feature refusal; the runner's detail
    // string is not carried over.
    case nam::ErrorKind::Other:
      break;
  }
  return AmpModelRefusal(AmpModelRefusal::UnsupportedFeature{});
}

// The lead byte sets the sequence length and the range of the second byte; later bytes must be
// 0x80 to 0xBF. For E2 82 AC the length is 3, 82 and AC are in range, and i advances by 3. Empty
// input is well formed.
bool is_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF only continue a sequence, so
    // as lead bytes they reach the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // The length test must come first, as it keeps p[i + 1] and the loop below inside the input: a
    // lone E2 at the end has n - i = 1, less than 3.
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) {
      return false;
    }
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// "head_dilation" must be the number 1; otherwise the refusal carries the value when it
// is a non-negative integer, else 0.
std::optional<AmpModelRefusal> check_head_dilation(const JsonTape::Node& v) {
  switch (v.kind) {
    case Kind::Unsigned:
      if (v.unsigned_integer == 1) return std::nullopt;
      return AmpModelRefusal(AmpModelRefusal::UnsupportedHeadDilation{v.unsigned_integer});
    case Kind::Float:
      if (v.number == 1.0) return std::nullopt;
      // The upper limit is 2^64, so the cast below is always in range; NaN fails the comparisons.
      // 2.0 is reported as 2, while 2.5 and -1.0 are reported as 0.
      if (v.number >= 0.0 && v.number < 18446744073709551616.0 && std::floor(v.number) == v.number) {
        return AmpModelRefusal(
            AmpModelRefusal::UnsupportedHeadDilation{static_cast<std::uint64_t>(v.number)});
      }
      return AmpModelRefusal(AmpModelRefusal::UnsupportedHeadDilation{0});
    default:
      return AmpModelRefusal(AmpModelRefusal::UnsupportedHeadDilation{0});
  }
}

// Step 3: every object and array, in document order, except the values of "weights" and
// "metadata"; an explicit stack (the reader bounds nesting to 128 levels).
std::optional<AmpModelRefusal> pre_check(const JsonTape& tape) {
  // A container being walked: its tape index, and the index of the next key or element to visit.
  struct Frame {
    std::uint32_t node;
    std::uint32_t cursor;
  };
  const auto is_container = [&](std::uint32_t i) {
    return tape[i].kind == Kind::Object || tape[i].kind == Kind::Array;
  };
  std::vector<Frame> stack;
  // An empty tape or a scalar root passes here and is left to parse_model.
  if (tape.size() == 0 || !is_container(0)) {
    return std::nullopt;
  }
  stack.reserve(tarvik_common::json::kJsonMaxDepth + 1);
  stack.push_back({0, 1});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const JsonTape::Node& c = tape[f.node];
    // The cursor has passed the last child. The parent's cursor was moved beyond this container
    // before it was pushed, so the walk resumes at its next sibling.
    if (f.cursor >= c.end) {
      stack.pop_back();
      continue;
    }
    std::uint32_t child = f.cursor;
    if (c.kind == Kind::Object) {
      const std::uint32_t key = f.cursor;
      child = JsonTape::value_of(key);
      // Advance before the skip and the push below: a skipped value would otherwise be met again
      // forever, and the push may invalidate f.
      f.cursor = tape.next(child);
      const std::string_view name = tape.text(tape[key]);
      // Keys inside these values are not examined, so an "architecture" or "head_dilation" within
      // the metadata cannot refuse a model.
      if (name == "weights" || name == "metadata") {
        continue;
      }
      // Applies at every depth walked, so submodels are checked too. A value that is not a string
      // passes this test.
      if (name == "architecture" && tape[child].kind == Kind::String) {
        const std::string_view arch = tape.text(tape[child]);
        if (arch != "WaveNet" && arch != "LSTM" && arch != "SlimmableContainer") {
          return AmpModelRefusal(AmpModelRefusal::UnsupportedArchitecture{});
        }
      }
      if (name == "head_dilation") {
        if (auto refusal = check_head_dilation(tape[child])) return refusal;
      }
    } else {
      f.cursor = tape.next(child);
    }
    if (is_container(child)) {
      stack.push_back({child, child + 1});  // `f` is not used after this
    }
  }
  return std::nullopt;
}

// Below nam::kMaxBlock, so each warm-up block is one pass. warm_up_samples rounds to the same 128
// samples when the work is bounded, so the two must change together.
constexpr std::size_t kWarmBlock = 128;

}  // namespace

void warm(nam::Model& model, std::uint64_t receptive_field) {
  std::array<float, kWarmBlock> zeros{};
  // Rounds up: an LSTM at 48,000 Hz has a field of 24,000 samples, and 24,127 / 128 gives 188
  // blocks. A field of 0 runs none.
  const std::uint64_t blocks = (receptive_field + kWarmBlock - 1) / kWarmBlock;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    // process writes its output over its input, so without this the next block would be fed the
    // model's own output instead of silence.
    zeros.fill(0.0f);
    model.process(zeros);
  }
  model.keep_as_reset_state();
}

std::expected<std::unique_ptr<LoadedAmpModel>, AmpModelRefusal> load_amp_model(std::string_view bytes,
                                                                               std::uint32_t stream_rate,
                                                                               std::uint32_t max_block) {
  // 1. UTF-8.
  if (!is_utf8(bytes)) {
    return std::unexpected(AmpModelRefusal(AmpModelRefusal::NotUtf8{}));
  }
  // 2. JSON, read by the project's reader.
  JsonTape tape;
  if (!tape.read(bytes)) {
    return std::unexpected(AmpModelRefusal(AmpModelRefusal::MalformedJson{}));
  }
  // 3. Pre-check walk.
  if (auto refusal = pre_check(tape)) {
    return std::unexpected(*refusal);
  }
  // 4. The runner parses the file.
  auto file = nam::parse_model(tape, 0);
  if (!file) {
    return std::unexpected(refusal_for(file.error()));
  }
  // 5. Rate conversion, before anything is built.
  const double model_rate = file->sample_rate.value_or(nam::kDefaultSampleRate);
  auto conversion = amp_rate::AmpRateConversion::new_conversion(stream_rate, max_block, model_rate);
  // Only a failed result refuses. A successful but empty optional means equal rates, and process
  // then runs the model directly.
  if (!conversion) {
    return std::unexpected(AmpModelRefusal(AmpModelRefusal::UnconvertibleRate{model_rate, stream_rate}));
  }
  // 5b. The work the model asks for, per second of audio and for its warm-up, before
  // anything of it is built.
  if (nam::compute_bound_refusal(*file, model_rate)) {
    return std::unexpected(AmpModelRefusal(AmpModelRefusal::UnsupportedFeature{}));
  }
  // 6. Typed metadata and the runnable model.
  const nam::Metadata& meta = nam::metadata(*file);
  auto model = nam::build_model(*file);
  if (!model) {
    return std::unexpected(refusal_for(model.error()));
  }
  // 7. Receptive field and warm-up.
  const std::uint64_t rf = (*model)->receptive_field();
  warm(**model, rf);
  // 8. Assembly.
  auto loaded = std::make_unique<LoadedAmpModel>();
  // meta refers into file, so file must stay alive and unmoved until this read.
  if (meta.loudness) {
    loaded->loudness = static_cast<double>(*meta.loudness);
  }
  loaded->model_rate = model_rate;
  loaded->receptive_field = rf;
  loaded->conversion = std::move(*conversion);
  loaded->model = std::move(*model);
  return loaded;
}

}  // namespace tarvik_amp::amp_core
