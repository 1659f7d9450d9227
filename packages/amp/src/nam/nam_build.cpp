// Building runnable models from parsed files (connection thread): every matrix and
// buffer is allocated here.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "nam_form.hpp"
#include "nam_models.hpp"

namespace tarvik_amp::nam {

#if defined(TARVIK_AMP_EIGEN_CHECKS)
namespace detail {
// Ends the process rather than throwing or returning: the declaration is [[noreturn]], and a
// failed eigen_assert can sit inside a noexcept audio function.
void eigen_check_failed(const char* what, const char* file, int line) noexcept {
  std::fprintf(stderr, "Eigen check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}
}  // namespace detail
#endif

// Does nothing unless EIGEN_RUNTIME_NO_MALLOC is defined, because Eigen has this flag only then.
void set_eigen_heap_allowed_here(bool allowed) noexcept {
#if defined(EIGEN_RUNTIME_NO_MALLOC)
  Eigen::internal::set_is_malloc_allowed(allowed);
#else
  (void)allowed;
#endif
}

namespace {

// Reads weights in file order; the count was checked against the configuration.
class WeightReader {
 public:
  // Keeps a reference, so the weight vector must outlive the reader.
  explicit WeightReader(const std::vector<float>& w) : w_(w) {}
  // Has no bounds check: a build function that takes more weights than build_model_here counted
  // would read past the end of the vector.
  float next() { return w_[at_++]; }
  // A rows x cols matrix stored row-major in the file.
  Mat matrix(Eigen::Index rows, Eigen::Index cols) {
    Mat m(rows, cols);
    // Filled element by element because Mat is column-major: for 2 x 3, weights 1 to 6 give the
    // rows 1 2 3 and 4 5 6, held in memory as 1 4 2 5 3 6.
    for (Eigen::Index i = 0; i < rows; ++i) {
      for (Eigen::Index j = 0; j < cols; ++j) {
        m(i, j) = next();
      }
    }
    return m;
  }
  Vec vector(Eigen::Index n) {
    Vec v(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      v(i) = next();
    }
    return v;
  }
  MatD matrix_d(Eigen::Index rows, Eigen::Index cols) { return matrix(rows, cols).cast<double>(); }
  VecD vector_d(Eigen::Index n) { return vector(n).cast<double>(); }
  std::size_t used() const { return at_; }

 private:
  const std::vector<float>& w_;
  std::size_t at_ = 0;
};

// The order of the reads is the file format, so moving one shifts every weight after it. Example:
// one ungated array with 2 channels, kernel 2, one dilation, one input, head size 1 and a head
// bias takes 2 (rechannel) + 8 + 2 + 2 + 4 + 2 (layer) + 2 + 1 (head) + 1 (scale) = 24 weights.
std::unique_ptr<Model> build_wavenet(const WaveNetConfig& config, const std::vector<float>& weights) {
  WeightReader r(weights);
  const Eigen::Index block = kMaxBlock;
  std::vector<WaveNetArray> arrays;
  for (const LayerArrayConfig& c : config.arrays) {
    WaveNetArray a;
    const Eigen::Index ch = c.channels;
    // A gated layer computes twice the rows: process_block puts the top ch through the activation
    // and multiplies them by the sigmoid of the bottom ch.
    const Eigen::Index cz = c.gated ? 2 * ch : ch;
    const Eigen::Index k = c.kernel_size;
    a.channels = c.channels;
    a.head_size = c.head_size;
    a.kernel = c.kernel_size;
    a.gated = c.gated;
    a.head_bias = c.head_bias;
    a.activation = c.activation;
    a.rechannel = r.matrix(ch, c.input_size);
    for (const std::uint32_t d : c.dilations) {
      WaveNetLayer layer;
      layer.dilation = d;
      layer.conv.assign(static_cast<std::size_t>(k), Mat::Zero(cz, ch));
      // File order: out i, in j, tap k.
      for (Eigen::Index i = 0; i < cz; ++i) {
        for (Eigen::Index j = 0; j < ch; ++j) {
          for (Eigen::Index t = 0; t < k; ++t) {
            // With k = 3 the first three weights are element (0, 0) of taps 0, 1 and 2; one matrix
            // per tap lets the audio code multiply a whole block at once.
            layer.conv[static_cast<std::size_t>(t)](i, j) = r.next();
          }
        }
      }
      layer.conv_bias = r.vector(cz);
      layer.mixin = r.matrix(cz, c.condition_size);
      layer.w1x1 = r.matrix(ch, ch);
      layer.b1x1 = r.vector(ch);
      a.layers.push_back(std::move(layer));
    }
    a.head_w = r.matrix(c.head_size, ch);
    // Without a bias no weight is consumed here, and process_block skips the addition.
    a.head_b = c.head_bias ? r.vector(c.head_size) : Vec::Zero(c.head_size);
    a.history = static_cast<Eigen::Index>(array_history(c));
    a.width = static_cast<Eigen::Index>(array_buffer_columns(c));
    // Starting at history leaves that many zero columns before the first block, so the oldest tap
    // of the first sample has something to read.
    a.pos = a.history;
    a.buffers.assign(c.dilations.size(), Mat::Zero(ch, a.width));
    a.snapshots.assign(c.dilations.size(), Mat::Zero(ch, a.history));
    // The work matrices hold kMaxBlock columns, which is why process cuts longer input into
    // blocks.
    a.z = Mat::Zero(cz, block);
    a.head_acc = Mat::Zero(ch, block);
    a.head_out = Mat::Zero(c.head_size, block);
    a.output = Mat::Zero(ch, block);
    arrays.push_back(std::move(a));
  }
  // The file repeats the head scale as its last weight; the weight is what runs.
  const float head_scale = r.next();
  // The optional is dereferenced unchecked: build_model_here has already refused a configuration
  // for which this call gives no value.
  return std::make_unique<WaveNetModel>(std::move(arrays), head_scale, *wavenet_receptive_field(config));
}

// Per layer the file holds w, b, the starting h and the starting c, then the head follows. One
// layer with H = 2 and one input takes 24 + 8 + 2 + 2, plus 2 + 1 for the head: 39 weights.
std::unique_ptr<Model> build_lstm(const LstmConfig& config, const std::vector<float>& weights,
                                  std::uint64_t receptive_field) {
  WeightReader r(weights);
  const Eigen::Index h = config.hidden_size;
  std::vector<LstmLayer> layers;
  for (std::uint32_t l = 0; l < config.num_layers; ++l) {
    LstmLayer layer;
    // Layers after the first take the previous layer's h as input, hence the hidden size.
    layer.in = l == 0 ? config.input_size : config.hidden_size;
    layer.w = r.matrix_d(4 * h, layer.in + h);
    layer.b = r.vector_d(4 * h);
    layer.xh = VecD::Zero(layer.in + h);
    layer.xh.tail(h) = r.vector_d(h);
    layer.c = r.vector_d(h);
    layer.ifgo = VecD::Zero(4 * h);
    // Until keep_as_reset_state replaces them, these copies make reset return to the starting
    // state from the file.
    layer.kept_xh = layer.xh;
    layer.kept_c = layer.c;
    layers.push_back(std::move(layer));
  }
  VecD head_w = r.vector_d(h);
  const double head_b = r.next();
  return std::make_unique<LstmModel>(std::move(layers), std::move(head_w), head_b, receptive_field);
}

}  // namespace

WaveNetModel::WaveNetModel(std::vector<WaveNetArray> arrays, float head_scale, std::uint64_t receptive_field)
    : arrays_(std::move(arrays)),
      condition_(Mat::Zero(1, kMaxBlock)),
      head_scale_(head_scale),
      receptive_field_(receptive_field) {}

// Saves the history columns just before pos, which reset puts back at the front of the buffer.
// With history 10 and pos 74 these are columns 64 to 73. pos never drops below history, so the
// range stays valid.
void WaveNetModel::keep_as_reset_state() noexcept {
  for (WaveNetArray& a : arrays_) {
    for (std::size_t l = 0; l < a.buffers.size(); ++l) {
      a.snapshots[l] = a.buffers[l].middleCols(a.pos - a.history, a.history);
    }
  }
}

LstmModel::LstmModel(std::vector<LstmLayer> layers, VecD head_w, double head_b, std::uint64_t receptive_field)
    : layers_(std::move(layers)),
      head_w_(std::move(head_w)),
      head_b_(head_b),
      receptive_field_(receptive_field) {}

// The sizes match those set at build, so these assignments reuse the existing storage.
void LstmModel::keep_as_reset_state() noexcept {
  for (LstmLayer& l : layers_) {
    l.kept_xh = l.xh;
    l.kept_c = l.c;
  }
}

// Checks sizes and weight count again instead of relying on the parser, and does so before any
// matrix is allocated. A config that is not a WaveNetConfig must be an LstmConfig, or std::get
// throws.
std::expected<std::unique_ptr<Model>, RunnerError> build_model_here(const ModelFile& file) {
  const auto mismatch = [&](std::uint64_t expected) {
    return std::unexpected(RunnerError{ErrorKind::WeightCountMismatch, expected, file.weights.size(), {}});
  };
  if (const auto* wn = std::get_if<WaveNetConfig>(&file.config)) {
    const std::optional<std::uint64_t> expected = expected_weight_count(*wn);
    const std::optional<std::uint64_t> rf = wavenet_receptive_field(*wn);
    const std::optional<std::uint64_t> state = wavenet_state_bytes(*wn);
    if (!expected || !rf || *rf > kMaxReceptiveField || !state || *state > kMaxStateBytes) {
      return std::unexpected(RunnerError{ErrorKind::Other, 0, 0, "model over the size bounds"});
    }
    if (*expected != file.weights.size()) return mismatch(*expected);
    return build_wavenet(*wn, file.weights);
  }
  const auto& lstm = std::get<LstmConfig>(file.config);
  const std::optional<std::uint64_t> expected = expected_weight_count(lstm);
  const std::optional<std::uint64_t> state = lstm_state_bytes(lstm);
  if (!expected || !state || *state > kMaxStateBytes) {
    return std::unexpected(RunnerError{ErrorKind::Other, 0, 0, "model over the size bounds"});
  }
  if (*expected != file.weights.size()) return mismatch(*expected);
  // The format defines no receptive field for an LSTM: half a second at the model rate,
  // so the warm-up settles the state over 0.5 s of silence.
  const double rate = file.sample_rate.value_or(kDefaultSampleRate);
  const double half_second = std::round(0.5 * rate);
  // Written as a negated range so that NaN is refused too, and so that the cast below gets a value
  // that fits. A rate of 48000 gives 24000 samples.
  if (!(half_second >= 0.0 && half_second <= static_cast<double>(kMaxReceptiveField))) {
    return std::unexpected(RunnerError{ErrorKind::Other, 0, 0, "an LSTM warm-up over 131072 samples"});
  }
  return build_lstm(lstm, file.weights, static_cast<std::uint64_t>(half_second));
}

}  // namespace tarvik_amp::nam
