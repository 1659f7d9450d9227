// The cabinet convolver against zita-convolver (GPL, linked into this benchmark only) on
// the same 24,576-tap mono response at 48 kHz and the same input, 128-frame blocks; zita
// runs one uniform level of 128-frame partitions, its quantum equal to the partition.
// zita's latency is measured first (a unit impulse through the same response): with the
// quantum equal to the partition, process() convolves the block it was just given, so
// it comes out as 0 frames, not one block. The outputs must then agree within 1e-5 of the
// peak at that latency; then the time per block, the ratio and the share of the block's
// real-time budget (128 / 48,000 s) are printed.
#include <benchmark/benchmark.h>

#include "support/bench_assets.hpp"

#include "support/summary_reporter.hpp"
#include <sched.h>
#include <zita-convolver.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "convolution/prepare.hpp"
#include "convolution/processor.hpp"

namespace {

using namespace tarvik_engine_host::convolution;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTaps = 24576;
constexpr std::size_t kBlockFrames = 128;

// A decaying noise response, as a cabinet's tail decays.
std::vector<float> response() { return tarvik_bench::cabinet_plane(kTaps, 1); }

struct Ours {
  std::shared_ptr<const prepare::FftPlan> plan = prepare::FftPlan::new_plan();
  std::unique_ptr<processor::PartitionedConvolver> conv = processor::PartitionedConvolver::empty(plan, kRate);
  explicit Ours(std::vector<float>& h) {
    const std::vector<std::span<const float>> spans{h};
    conv->install_incoming(*prepare::PreparedConvolution::prepare(*plan, kRate, spans));
  }
  void block(const float* in, float* out) noexcept {
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      conv->write_input(in[i]);
      out[i] = conv->kernel_sample(0).first;
      conv->advance_input();
    }
  }
};

struct Zita {
  Convproc proc;
  explicit Zita(std::vector<float>& h) {
    proc.configure(1, 1, kTaps, kBlockFrames, kBlockFrames, kBlockFrames, 0.0F);
    proc.impdata_create(0, 0, 1, h.data(), 0, static_cast<int>(kTaps));
    proc.start_process(0, SCHED_OTHER);
  }
  ~Zita() {
    proc.stop_process();
    proc.cleanup();
  }
  void block(const float* in, float* out) noexcept {
    std::copy_n(in, kBlockFrames, proc.inpdata(0));
    proc.process(true);
    std::copy_n(proc.outdata(0), kBlockFrames, out);
  }
};

template <class Engine>
void run_blocks(benchmark::State& state) {
  std::vector<float> h = response();
  Engine engine(h);
  const std::vector<float> input = tarvik_bench::noise(kBlockFrames * 64, 2, 0.5F);
  std::vector<float> out(kBlockFrames);
  std::size_t block = 0;
  for (auto _ : state) {
    engine.block(input.data() + (block % 64) * kBlockFrames, out.data());
    benchmark::DoNotOptimize(out.data());
    ++block;
  }
}

void BM_Ours(benchmark::State& state) { run_blocks<Ours>(state); }
void BM_Zita(benchmark::State& state) { run_blocks<Zita>(state); }
BENCHMARK(BM_Zita);
BENCHMARK(BM_Ours);

// zita's latency in frames: where a unit impulse's response begins (h[0] is not 0).
std::size_t zita_latency() {
  std::vector<float> h = response();
  Zita zita(h);
  std::vector<float> in(kBlockFrames, 0.0F);
  std::vector<float> out(kBlockFrames);
  in[0] = 1.0F;
  for (std::size_t k = 0; k < 8; ++k) {
    zita.block(in.data(), out.data());
    in[0] = 0.0F;
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      if (out[i] != 0.0F) return k * kBlockFrames + i;
    }
  }
  return 8 * kBlockFrames;
}

// The largest difference between the two outputs, relative to the peak, over 2 s, with
// zita's output `latency` frames later.
double disagreement(std::size_t latency) {
  std::vector<float> h = response();
  Ours ours(h);
  Zita zita(h);
  const std::size_t blocks = 750;
  const std::vector<float> input = tarvik_bench::noise(kBlockFrames * blocks, 3, 0.5F);
  std::vector<float> a(input.size());
  std::vector<float> b(input.size());
  for (std::size_t k = 0; k < blocks; ++k) {
    ours.block(input.data() + k * kBlockFrames, a.data() + k * kBlockFrames);
    zita.block(input.data() + k * kBlockFrames, b.data() + k * kBlockFrames);
  }
  double peak = 0.0;
  double worst = 0.0;
  for (std::size_t i = 0; i + latency < a.size(); ++i) {
    peak = std::max(peak, std::abs(double{a[i]}));
    worst = std::max(worst, std::abs(double{a[i]} - double{b[i + latency]}));
  }
  return worst / peak;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t latency = zita_latency();
  const double relative = disagreement(latency);
  std::printf("zita-convolver latency: %zu frames; outputs agree within %.3g of the peak at that latency: %s\n",
              latency, relative, relative <= 1e-5 ? "ok" : "TOO FAR APART");
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.ns["BM_Ours"];
  const double zita = reporter.ns["BM_Zita"];
  const double budget_ns = 1e9 * static_cast<double>(kBlockFrames) / kRate;
  std::printf("\nsummary (24,576-tap mono response, 48 kHz, 128-frame blocks, CPU time per block)\n");
  std::printf("  zita-convolver (128-frame partitions, %3zu frames latency): %9.1f ns\n", latency, zita);
  std::printf("  ours (zero latency):                                     %9.1f ns = %.2f x zita (target <= 1.0)\n",
              ours, ours / zita);
  std::printf("  real-time budget share: ours %.2f %%, zita %.2f %% of %.3f ms\n",
              100.0 * ours / budget_ns, 100.0 * zita / budget_ns, budget_ns / 1e6);
  benchmark::Shutdown();
  return relative <= 1e-5 ? 0 : 1;
}
