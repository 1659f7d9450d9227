// The neural amp model runner for Neural Amp Modeler model files (".nam", JSON): parses a
// file into its configuration, weights, top-level sample rate and typed metadata, builds
// a runnable model and runs it on mono single-precision blocks.
//
// Supported: A1 WaveNet (gated or not; Tanh, ReLU, Sigmoid, Hardtanh, LeakyReLU with slope
// 0.01, Fasttanh computed as tanh), LSTM, and SlimmableContainer, which runs its last
// submodel. Anything else (the A2 WaveNet extensions, a model-level "head") is an
// unsupported feature.
//
// Files come from outside: every size is checked in u64 arithmetic before anything is
// allocated, and a receptive field over 131,072 samples or a model state over 64 MiB is
// refused as an unsupported feature. So is a model asking for more work than a block can
// afford or a warm-up over its budget (kMaxWorkPerSecond, kMaxWarmUpWork).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cpu_form.hpp"

namespace tarvik_common::json {
class JsonTape;
}

namespace tarvik_amp::nam {

// The longest block `Model::process` takes in one pass (longer spans are cut into such
// passes); a model-rate block under rate conversion holds up to 160 samples.
inline constexpr std::size_t kMaxBlock = 160;
// Bounds on files from outside.
inline constexpr std::uint64_t kMaxReceptiveField = 131072;
inline constexpr std::uint64_t kMaxStateBytes = 64ULL << 20;
// Bounds on the work a model asks for, counted in multiply-adds: a model does one per
// weight per sample at its own rate. Per second of audio, weights x model rate: the
// standard A1 WaveNet (13,802 weights) at 48,000 Hz asks for 662 million, 8 % of one core
// in the baseline form on the development machine; the bound, 6.5 times that, is about
// half of one core there, so one such model still fits a block with room to spare. The
// warm-up (receptive field, or half a second for an LSTM, rounded up to 128-sample blocks)
// runs on the connection thread: weights x warm-up samples, the bound about half a second
// of one core; the standard WaveNet's takes 56.5 million.
inline constexpr std::uint64_t kMaxWorkPerSecond = 4'294'967'296;
inline constexpr std::uint64_t kMaxWarmUpWork = 4'294'967'296;
// A model without "sample_rate" was captured at this rate (Hz).
inline constexpr double kDefaultSampleRate = 48000.0;

// The runner's failure classes.
enum class ErrorKind : std::uint8_t {
  NotModelFile,             // JSON syntax or structure
  UnbuildableArchitecture,  // an architecture this runner cannot build
  WeightCountMismatch,      // the configuration implies another number of weights
  Other,                    // anything else (unsupported feature, bounds)
};

struct RunnerError {
  ErrorKind kind = ErrorKind::Other;
  std::uint64_t expected = 0;  // WeightCountMismatch
  std::uint64_t found = 0;     // WeightCountMismatch
  std::string detail;          // what was refused, for tests and logs
  std::string message() const;
};

enum class Activation : std::uint8_t { Tanh, ReLU, Sigmoid, Hardtanh, LeakyReLU, Fasttanh };

struct LayerArrayConfig {
  std::uint32_t input_size = 0;
  std::uint32_t condition_size = 0;
  std::uint32_t head_size = 0;
  std::uint32_t channels = 0;
  std::uint32_t kernel_size = 0;
  std::vector<std::uint32_t> dilations;
  Activation activation = Activation::Tanh;
  bool gated = false;
  bool head_bias = false;
};

struct WaveNetConfig {
  std::vector<LayerArrayConfig> arrays;
  double head_scale = 0.0;
};

struct LstmConfig {
  std::uint32_t num_layers = 0;
  std::uint32_t input_size = 0;
  std::uint32_t hidden_size = 0;
};

// Typed metadata: only the loudness (dB) is used; held in single precision.
struct Metadata {
  std::optional<float> loudness;
};

// A parsed model file. For a SlimmableContainer, the configuration and weights are those
// of its last submodel, which is the one that runs.
struct ModelFile {
  std::variant<WaveNetConfig, LstmConfig> config;
  std::vector<float> weights;
  std::optional<double> sample_rate;  // the top-level "sample_rate"
  Metadata metadata;
  bool container = false;
};

// Any thread: the number of weights a configuration implies, or none when it overflows.
std::optional<std::uint64_t> expected_weight_count(const WaveNetConfig& config) noexcept;
std::optional<std::uint64_t> expected_weight_count(const LstmConfig& config) noexcept;
// Any thread: 1 + the sum of (K - 1) * d over every layer (checked).
std::optional<std::uint64_t> wavenet_receptive_field(const WaveNetConfig& config) noexcept;

// Any thread: the samples the warm-up runs (the receptive field, or half a second at the
// model rate for an LSTM, rounded up to whole 128-sample blocks); none when over the
// receptive-field bound.
std::optional<std::uint64_t> warm_up_samples(const ModelFile& file) noexcept;

// Any thread: the refusal (an unsupported feature) of a model whose work per second of
// audio at `model_rate` Hz exceeds kMaxWorkPerSecond or whose warm-up exceeds
// kMaxWarmUpWork; none when it is within both.
std::optional<RunnerError> compute_bound_refusal(const ModelFile& file, double model_rate);

// Connection thread: parses the model object at node `root` of a read JSON tape. Walks
// without recursion; nothing large is allocated before the sizes are checked.
std::expected<ModelFile, RunnerError> parse_model(const tarvik_common::json::JsonTape& tape,
                                                  std::uint32_t root);
// Connection thread: reads `text` with the project's JSON reader, then `parse_model`.
std::expected<ModelFile, RunnerError> parse_model_text(std::string_view text);

// Connection thread: the typed metadata of a parsed file.
inline const Metadata& metadata(const ModelFile& file) noexcept { return file.metadata; }

class Model {
 public:
  virtual ~Model() = default;
  // Audio thread: processes the samples in place, in passes of up to kMaxBlock. Never
  // allocates, locks or waits.
  virtual void process(std::span<float> samples) noexcept = 0;
  // Audio thread: restores the state kept by `keep_as_reset_state` (the fresh state
  // before that). No allocation.
  virtual void reset() noexcept = 0;
  // Connection thread: the current state becomes the one `reset` restores (the amp
  // loader calls it after the warm-up, so a reset never restarts from an empty history).
  virtual void keep_as_reset_state() noexcept = 0;
  // Any thread: how many past samples the network looks at.
  virtual std::uint64_t receptive_field() const noexcept = 0;
};

// Connection thread: a runnable model with every buffer sized for kMaxBlock. An LSTM's
// receptive field is taken as round(0.5 s x model rate), so its warm-up covers half a
// second of silence. The model runs in the form `model_form()` names now.
std::expected<std::unique_ptr<Model>, RunnerError> build_model(const ModelFile& file);

// Connection thread: the processor form a model built now runs in: the active form
// (tarvik_common::cpu_form) when the runner has it, else the baseline. The runner's form for
// the AVX2 + FMA processors is the shared object libtarvik_amp_nam_avx2.so beside the program, loaded the first time
// it is asked for (a missing or refused object leaves the baseline, with one line on
// stderr).
tarvik_common::cpu_form::Form model_form() noexcept;

// Tests: forbids (false) or allows Eigen heap allocation on every thread, in every form.
// Effective only in builds with Eigen's runtime heap check (test builds); elsewhere it does
// nothing.
void set_eigen_heap_allowed(bool allowed) noexcept;

}  // namespace tarvik_amp::nam
