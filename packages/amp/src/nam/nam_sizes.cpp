/*
 * Computes what a model will cost from its configuration: weight count, history length, bytes of
 * run-time state and warm-up length, and refuses a model whose computing work is over fixed
 * limits. Most sums run on Checked, so an overflow at some step ends as an empty result, not a
 * wrapped number. The byte counts build on the weight counts, and compute_bound_refusal builds on
 * warm_up_samples, which for a WaveNet starts from its receptive field.
 */
#include "nam_sizes.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace tarvik_amp::nam {

std::optional<std::uint64_t> expected_weight_count(const WaveNetConfig& config) noexcept {
  Checked total = 0;
  for (const LayerArrayConfig& a : config.arrays) {
    const Checked c = a.channels;
    const Checked cz = a.gated ? Checked(2) * c : c;
    // In order: dilated convolution, its bias, the condition mixin, then the 1x1 and its bias.
    // Gating doubles the convolution's output rows, not the 1x1. Ungated with c = 16, kernel 3 and
    // condition size 1 this gives 768 + 16 + 16 + 256 + 16 = 1072 per layer.
    Checked layer = cz * c * a.kernel_size + cz + cz * a.condition_size + c * c + c;
    total = total + Checked(a.input_size) * c + layer * a.dilations.size() + Checked(a.head_size) * c +
            (a.head_bias ? a.head_size : 0);
  }
  return (total + 1).v;  // the final head scale
}

std::optional<std::uint64_t> expected_weight_count(const LstmConfig& config) noexcept {
  Checked total = 0;
  const Checked h = config.hidden_size;
  for (std::uint32_t l = 0; l < config.num_layers; ++l) {
    const Checked in = l == 0 ? config.input_size : config.hidden_size;
    // The first layer reads the model input, later ones the hidden output of the layer below. With
    // input 1 and hidden size 8, layer 0 counts 4 * 8 * 9 + 32 + 16 = 336.
    total = total + Checked(4) * h * (in + h) + Checked(4) * h + Checked(2) * h;
  }
  return (total + h + 1).v;
}

std::optional<std::uint64_t> wavenet_receptive_field(const WaveNetConfig& config) noexcept {
  Checked rf = 1;
  for (const LayerArrayConfig& a : config.arrays) {
    for (const std::uint32_t d : a.dilations) {
      // Starting at 1 counts the current sample itself. Kernel 3 with dilations 1, 2, 4 gives 1 +
      // 2 + 4 + 8 = 15.
      rf = rf + Checked(a.kernel_size - 1) * d;
    }
  }
  return rf.v;
}

std::uint64_t array_history(const LayerArrayConfig& array) noexcept {
  std::uint64_t most = 0;
  for (const std::uint32_t d : array.dilations) {
    // The maximum, not the sum as in the receptive field: one buffer width must suit the layer
    // that looks back furthest.
    most = std::max<std::uint64_t>(most, static_cast<std::uint64_t>(d) * (array.kernel_size - 1));
  }
  return most;
}

std::uint64_t array_buffer_columns(const LayerArrayConfig& array) noexcept {
  const std::uint64_t h = array_history(array);
  // The room past the history is at least as long as the history and at least eight blocks, so the
  // cost of moving h columns is spread over at least h new ones.
  return h + std::max<std::uint64_t>(h, 8 * kMaxBlock) + kMaxBlock;
}

std::optional<std::uint64_t> wavenet_state_bytes(const WaveNetConfig& config) noexcept {
  // Floats: layer input buffers, their reset snapshots, the per-block work matrices, and
  // the weights (parsed once, then held in matrices).
  Checked floats = 0;
  for (const LayerArrayConfig& a : config.arrays) {
    const Checked c = a.channels;
    const Checked cz = a.gated ? Checked(2) * c : c;
    floats = floats + Checked(a.dilations.size()) * c * (array_buffer_columns(a) + array_history(a)) +
             (cz + Checked(3) * c + a.head_size) * kMaxBlock;
  }
  const Checked weights = expected_weight_count(config);
  // An empty weight count empties the whole result. The factor 4 is the bytes of a float.
  return ((floats + Checked(2) * weights) * 4).v;
}

std::optional<std::uint64_t> lstm_state_bytes(const LstmConfig& config) noexcept {
  const Checked h = config.hidden_size;
  // Per layer: [x; h], c, gates and their reset snapshots, in double precision; the
  // weights once parsed (single) and once in matrices (double).
  const Checked per_layer = (Checked(config.input_size) + h) + h + Checked(4) * h + Checked(2) * h;
  const Checked weights = expected_weight_count(config);
  return ((per_layer * config.num_layers + weights) * 8 + weights * 4).v;
}

std::optional<std::uint64_t> warm_up_samples(const ModelFile& file) noexcept {
  constexpr std::uint64_t kWarmBlock = 128;
  std::uint64_t samples = 0;
  if (const auto* wn = std::get_if<WaveNetConfig>(&file.config)) {
    const std::optional<std::uint64_t> rf = wavenet_receptive_field(*wn);
    if (!rf || *rf > kMaxReceptiveField) return std::nullopt;
    samples = *rf;
  } else {
    // As the LSTM's build takes it: half a second at the model rate.
    const double half_second = std::round(0.5 * file.sample_rate.value_or(kDefaultSampleRate));
    // The negated test also refuses NaN, and it must come before the cast, since converting an
    // out-of-range double to an integer is undefined.
    if (!(half_second >= 0.0 && half_second <= static_cast<double>(kMaxReceptiveField))) return std::nullopt;
    samples = static_cast<std::uint64_t>(half_second);
  }
  // Rounds up to whole blocks: 24000 samples (half a second at 48000 Hz) become 188 * 128 = 24064.
  return (samples + kWarmBlock - 1) / kWarmBlock * kWarmBlock;
}

std::optional<RunnerError> compute_bound_refusal(const ModelFile& file, double model_rate) {
  const auto weights = static_cast<std::uint64_t>(file.weights.size());
  // Work per second, in double: the rate is any positive number the file states.
  const double per_second = static_cast<double>(weights) * model_rate;
  // Written negated so that a NaN product is refused as well.
  if (!(per_second <= static_cast<double>(kMaxWorkPerSecond))) {
    return RunnerError{ErrorKind::Other, 0, 0,
                       "work per second over " + std::to_string(kMaxWorkPerSecond) + " multiply-adds"};
  }
  const std::optional<std::uint64_t> warm = warm_up_samples(file);
  const Checked warm_work = Checked(warm) * weights;
  // An empty value here means either no warm-up length or an overflowing product, and both are
  // refused.
  if (!warm_work.v || *warm_work.v > kMaxWarmUpWork) {
    return RunnerError{ErrorKind::Other, 0, 0,
                       "a warm-up over " + std::to_string(kMaxWarmUpWork) + " multiply-adds"};
  }
  return std::nullopt;
}

}  // namespace tarvik_amp::nam
