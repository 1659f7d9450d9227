// The amp library's real-time costs, each beside a baseline in the same run:
// (1) the standard A1 WaveNet (wavenet_a1_standard.nam) on 128-frame blocks at 48 kHz,
//     against a plain scalar loop (no Eigen) computing the same forward pass;
// (2) a 44.1 <-> 48 kHz model-rate conversion pair around a pass-through model, against
//     libsoxr doing the same two conversions on the same blocks.
// Prints the ratios and the shares of the block's real-time budget (128 / 48,000 s), from
// CPU time per block (the machine is shared; wall time also counts preemption).
#include <benchmark/benchmark.h>

#include "support/summary_reporter.hpp"
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "amp_core.hpp"
#include "amp_rate.hpp"
#include "nam.hpp"

namespace {

constexpr std::size_t kBlock = 128;
// About 2,666,667 ns. The 128 and 48000 are written out again here and in the calls that prepare
// the models, so a change to kBlock has to be made in those places too.
constexpr double kBudgetNs = 1e9 * 128.0 / 48000.0;

// Reads the whole file unchanged, newlines included. A file that can't be opened gives an empty
// string, so the failure first shows when the model is parsed.
std::string model_bytes() {
  std::ifstream in(std::string(TARVIK_NAM_FIXTURES) + "/wavenet_a1_standard.nam",
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixed seed makes repeated calls return the same sequence, so benchmarks that ask for the
// same length process identical samples.
std::vector<float> noise(std::size_t n) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

// The same forward pass as plain loops over per-layer rings, one sample at a time.
class ScalarWaveNet {
 public:
  // Copies the flat weight list into per-layer arrays and sizes all buffers up front, so process()
  // allocates nothing. A config of another kind makes std::get throw.
  explicit ScalarWaveNet(const tarvik_amp::nam::ModelFile& file) {
    const auto& config = std::get<tarvik_amp::nam::WaveNetConfig>(file.config);
    std::size_t w = 0;
    std::size_t widest = 0;
    // Hands out the next n weights and moves on. The order of the take() calls below is therefore
    // the file's weight layout: swapping two calls or skipping one shifts everything after it.
    auto take = [&](std::size_t n) {
      std::vector<float> v(file.weights.begin() + static_cast<std::ptrdiff_t>(w),
                           file.weights.begin() + static_cast<std::ptrdiff_t>(w + n));
      w += n;
      return v;
    };
    for (const auto& c : config.arrays) {
      Array a;
      a.c = c.channels;
      // A gated layer computes twice the channels: the first half goes through tanh, the second
      // half becomes the sigmoid gate that scales it.
      a.cz = c.gated ? 2 * c.channels : c.channels;
      a.k = c.kernel_size;
      a.in = c.input_size;
      a.head = c.head_size;
      a.gated = c.gated;
      a.rechannel = take(a.c * a.in);
      for (const std::uint32_t d : c.dilations) {
        Layer l;
        l.d = d;
        l.conv = take(a.cz * a.c * a.k);
        l.bias = take(a.cz);
        l.mixin = take(a.cz);
        l.w1 = take(a.c * a.c);
        l.b1 = take(a.c);
        // The ring needs d * (k - 1) + 1 frames to reach the oldest tap, rounded up to a power of
        // two so that a mask can replace the modulo. Kernel 3 with dilation 512 needs 1,025
        // frames, giving 2,048 and a mask of 2,047.
        std::size_t len = 1;
        while (len < d * (a.k - 1) + 1) len *= 2;
        l.mask = len - 1;
        l.ring.assign(len * a.c, 0.0f);
        a.layers.push_back(std::move(l));
      }
      a.head_w = take(a.head * a.c);
      // Without a head bias the file holds no weights for it, so nothing is taken and zeros stand
      // in.
      a.head_b = c.head_bias ? take(a.head) : std::vector<float>(a.head, 0.0f);
      a.acc.assign(a.c, 0.0f);
      a.out.assign(a.c, 0.0f);
      a.head_out.assign(a.head, 0.0f);
      // cz is never smaller than c, so the widest cz is enough room for both r_ and z_ in every
      // array.
      widest = std::max(widest, a.cz);
      arrays_.push_back(std::move(a));
    }
    scale_ = take(1)[0];
    r_.assign(widest, 0.0f);
    z_.assign(widest, 0.0f);
  }

  // Works in place. The rings and t_ carry over between calls, so splitting a signal into blocks
  // of different sizes does not change the output.
  void process(float* samples, std::size_t n) {
    std::vector<float>& r = r_;
    for (std::size_t s = 0; s < n; ++s) {
      // Kept apart because every layer of every array mixes in the raw input sample, not only the
      // first array.
      const float x = samples[s];
      for (std::size_t ai = 0; ai < arrays_.size(); ++ai) {
        Array& a = arrays_[ai];
        // Later arrays read the residual output of the one before, so their input size must equal
        // its channel count.
        const float* in = ai == 0 ? &x : arrays_[ai - 1].out.data();
        for (std::size_t i = 0; i < a.c; ++i) {
          float acc = 0.0f;
          for (std::size_t j = 0; j < a.in; ++j) acc += a.rechannel[i * a.in + j] * in[j];
          r[i] = acc;
        }
        // The skip sum continues from the previous array's head output, which must therefore be no
        // longer than this array's channel count. The first array starts from zero.
        if (ai > 0) {
          std::copy(arrays_[ai - 1].head_out.begin(), arrays_[ai - 1].head_out.end(), a.acc.begin());
        } else {
          std::fill(a.acc.begin(), a.acc.end(), 0.0f);
        }
        for (Layer& l : a.layers) {
          // The current frame is stored before the convolution because the last tap (k = a.k - 1)
          // has offset 0 and reads it back.
          float* now = &l.ring[(t_ & l.mask) * a.c];
          for (std::size_t j = 0; j < a.c; ++j) now[j] = r[j];
          for (std::size_t i = 0; i < a.cz; ++i) {
            float acc = l.bias[i] + l.mixin[i] * x;
            for (std::size_t k = 0; k < a.k; ++k) {
              // With kernel 3 and dilation 4 the taps read t - 8, t - 4 and t. Early on the
              // unsigned subtraction wraps, but the mask still gives the right slot: at t = 0, (0
              // - 8) & 15 = 8, which still holds its initial zero.
              const float* past = &l.ring[((t_ - l.d * (a.k - 1 - k)) & l.mask) * a.c];
              // Weights are ordered by output channel, then input channel, then tap, with the tap
              // varying fastest.
              for (std::size_t j = 0; j < a.c; ++j) acc += l.conv[(i * a.c + j) * a.k + k] * past[j];
            }
            z_[i] = acc;
          }
          for (std::size_t i = 0; i < a.c; ++i) {
            z_[i] = std::tanh(z_[i]);
            // The gate half starts at a.c, beyond the entries this loop overwrites, so it is still
            // unactivated when read.
            if (a.gated) z_[i] *= 1.0f / (1.0f + std::exp(-z_[a.c + i]));
            // The skip sum takes the activated value before the 1x1 mix below.
            a.acc[i] += z_[i];
          }
          for (std::size_t i = 0; i < a.c; ++i) {
            float acc = l.b1[i];
            for (std::size_t j = 0; j < a.c; ++j) acc += l.w1[i * a.c + j] * z_[j];
            // Residual connection: r can be updated in place because the sum reads only z_, and
            // the next layer takes it as input.
            r[i] += acc;
          }
        }
        // r is shared by all arrays, so the result is saved before the next array overwrites it
        // while reading its input.
        std::copy(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(a.c), a.out.begin());
        for (std::size_t i = 0; i < a.head; ++i) {
          float acc = a.head_b[i];
          for (std::size_t j = 0; j < a.c; ++j) acc += a.head_w[i * a.c + j] * a.acc[j];
          a.head_out[i] = acc;
        }
      }
      samples[s] = scale_ * arrays_.back().head_out[0];
      // Advances once per sample, after all arrays, since every ring is indexed by the same
      // counter through its own mask.
      ++t_;
    }
  }

 private:
  // The ring holds mask + 1 frames of the array's channels, interleaved, and is the only part that
  // changes after construction.
  struct Layer {
    std::size_t d = 1;
    std::vector<float> conv, bias, mixin, w1, b1, ring;
    std::size_t mask = 0;
  };
  struct Array {
    std::size_t c = 0, cz = 0, k = 0, in = 0, head = 0;
    bool gated = false;
    std::vector<float> rechannel, head_w, head_b, acc, out, head_out;
    std::vector<Layer> layers;
  };
  std::vector<Array> arrays_;
  std::vector<float> r_, z_;
  float scale_ = 0.0f;
  std::size_t t_ = 0;
};

void BM_WaveNetEigen(benchmark::State& state) {
  auto loaded = tarvik_amp::amp_core::load_amp_model(model_bytes(), 48000, 128);
  if (!loaded) {
    state.SkipWithError("model did not load");
    return;
  }
  const std::vector<float> x = noise(kBlock);
  std::vector<float> block(kBlock);
  for (auto _ : state) {
    // process() overwrites the block, so the input is restored each time. The copy is part of the
    // measured time.
    block = x;
    (*loaded)->process(block);
    benchmark::DoNotOptimize(block.data());
  }
}

void BM_WaveNetScalarLoop(benchmark::State& state) {
  const auto file = tarvik_amp::nam::parse_model_text(model_bytes());
  ScalarWaveNet net(*file);
  const std::vector<float> x = noise(kBlock);
  std::vector<float> block(kBlock);
  for (auto _ : state) {
    block = x;
    net.process(block.data(), block.size());
    benchmark::DoNotOptimize(block.data());
  }
}

// The callback between the two conversions does nothing, so the time is that of the conversions
// and the block copy.
void BM_ConversionPair(benchmark::State& state) {
  auto conv = tarvik_amp::amp_rate::AmpRateConversion::new_conversion(44100, 128, 48000.0);
  const std::vector<float> x = noise(kBlock);
  std::vector<float> block(kBlock);
  for (auto _ : state) {
    block = x;
    (*conv)->process_block(block, [](std::span<float>) noexcept {});
    benchmark::DoNotOptimize(block.data());
  }
}

void BM_SoxrPair(benchmark::State& state) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = nullptr;
  soxr_t up = soxr_create(44100, 48000, 1, &err, &io, &q, nullptr);
  soxr_t down = soxr_create(48000, 44100, 1, &err, &io, &q, nullptr);
  const std::vector<float> x = noise(kBlock);
  // 128 frames at 44.1 kHz become about 139 at 48 kHz, so 200 leaves room for calls that deliver
  // more than the average.
  std::vector<float> mid(200);
  std::vector<float> out(200);
  for (auto _ : state) {
    std::size_t idone = 0;
    std::size_t odone = 0;
    soxr_process(up, x.data(), x.size(), &idone, mid.data(), mid.size(), &odone);
    std::size_t odone2 = 0;
    // The second converter gets exactly the frames the first one produced, which can vary from
    // call to call because both keep filter state between iterations.
    soxr_process(down, mid.data(), odone, &idone, out.data(), out.size(), &odone2);
    benchmark::DoNotOptimize(out.data());
  }
  soxr_delete(up);
  soxr_delete(down);
}

// Measures just the block copy that the three in-place benchmarks above include in their times.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<float> x = noise(kBlock);
  std::vector<float> block(kBlock);
  for (auto _ : state) {
    block = x;
    benchmark::DoNotOptimize(block.data());
  }
}

// main looks the results up under these function names, so renaming a benchmark means changing its
// key there.
BENCHMARK(BM_WaveNetEigen);
BENCHMARK(BM_WaveNetScalarLoop);
BENCHMARK(BM_ConversionPair);
BENCHMARK(BM_SoxrPair);
BENCHMARK(BM_Memcpy);

// The two forward passes agree (same warm-up, same input), so the comparison is fair.
double scalar_vs_eigen_difference() {
  const std::string bytes = model_bytes();
  const auto file = tarvik_amp::nam::parse_model_text(bytes);
  auto model = tarvik_amp::nam::build_model(*file);
  ScalarWaveNet net(*file);
  std::vector<float> a(1024, 0.0f);
  std::vector<float> b(1024, 0.0f);
  const std::vector<float> x = noise(1024);
  // Runs 4,096 samples of silence through both models to settle their histories. The buffers are
  // cleared each round because processing replaced them with output.
  for (int i = 0; i < 4; ++i) {
    std::fill(a.begin(), a.end(), 0.0f);
    std::fill(b.begin(), b.end(), 0.0f);
    (*model)->process(a);
    net.process(b.data(), b.size());
  }
  a = x;
  b = x;
  (*model)->process(a);
  net.process(b.data(), b.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - b[i]));
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double eigen = reporter.ns["BM_WaveNetEigen"];
  const double scalar = reporter.ns["BM_WaveNetScalarLoop"];
  const double conv = reporter.ns["BM_ConversionPair"];
  const double soxr = reporter.ns["BM_SoxrPair"];
  std::printf("\nsummary (128-frame blocks; budget 128 / 48,000 s = %.3f ms)\n", kBudgetNs / 1e6);
  // Times arrive in ns. For example, 250,000 ns prints as 250.0 us and 9.38 % of the budget.
  std::printf(
      "  standard A1 WaveNet (Eigen): %9.1f us = %.3f x scalar loop (target <= 0.5), %.2f %% of budget "
      "(target <= 9.4 %%)\n",
      eigen / 1e3, eigen / scalar, 100.0 * eigen / kBudgetNs);
  // The comparison of outputs runs here, after the benchmarks have finished, so it does not
  // disturb their timings.
  std::printf("  scalar loop, same pass:      %9.1f us = %.2f %% of budget; outputs differ by at most %.2e\n",
              scalar / 1e3, 100.0 * scalar / kBudgetNs, scalar_vs_eigen_difference());
  std::printf(
      "  44.1<->48 kHz pair:          %9.2f us = %.3f %% of budget (target <= 1 %%), %.2f x libsoxr HQ "
      "pair\n",
      conv / 1e3, 100.0 * conv / kBudgetNs, conv / soxr);
  std::printf("  libsoxr HQ pair:             %9.2f us\n", soxr / 1e3);
  benchmark::Shutdown();
  return 0;
}
