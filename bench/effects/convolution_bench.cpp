// The cabinet convolver against zita-convolver (GPL, linked into this benchmark only) on
// the same 24,576-tap mono response at 48 kHz and the same input, 128-frame blocks; zita
// runs one uniform level of 128-frame partitions, its quantum equal to the partition.
// zita's latency is measured first (a unit impulse through the same response): with the
// quantum equal to the partition, process() convolves the block it was just given, so
// it comes out as 0 frames, not one block. The outputs of each processor form must then
// agree within 1e-5 of the peak at that latency; then the time per block, the ratio and
// the share of the block's real-time budget (128 / 48,000 s) are printed.
//
// Then the heavy session's cabinet, a 4,096-tap stereo response, per 128-frame block: the
// whole convolver and its tail evaluations alone (the multiply-accumulate and the inverse
// transforms), each in the baseline processor form and the dispatched form (the one the
// processor chose at start) side by side, and the block's transforms alone (one forward,
// two inverse; KissFFT, which has one form) for their share of the convolver's time.
#include <benchmark/benchmark.h>

#include "support/bench_assets.hpp"

#include "support/form_scope.hpp"
#include "support/summary_reporter.hpp"
#include <sched.h>
#include <zita-convolver.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "convolution/prepare.hpp"
#include "convolution/processor.hpp"
#include "cpu_form.hpp"

namespace {

using namespace tarvik_engine_host::convolution;
namespace cpu_form = tarvik_common::cpu_form;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTaps = 24576;
constexpr std::size_t kCabinetTaps = 4096;
constexpr std::size_t kBlockFrames = 128;

// A decaying noise response, as a cabinet's tail decays.
std::vector<float> response() { return tarvik_bench::cabinet_plane(kTaps, 1); }
using tarvik_bench::FormScope;

struct Ours {
  std::shared_ptr<const prepare::FftPlan> plan = prepare::FftPlan::new_plan();
  std::unique_ptr<processor::PartitionedConvolver> conv = processor::PartitionedConvolver::empty(plan, kRate);
  explicit Ours(const std::vector<std::vector<float>>& planes) {
    const std::vector<std::span<const float>> spans(planes.begin(), planes.end());
    conv->install_incoming(*prepare::PreparedConvolution::prepare(*plan, kRate, spans));
  }
  explicit Ours(std::vector<float>& h) : Ours(std::vector<std::vector<float>>{h}) {}
  void block(const float* in, float* out) noexcept {
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      conv->write_input(in[i]);
      out[i] = conv->kernel_sample(0).first;
      conv->advance_input();
    }
  }
  // Both channels, interleaved into `out`.
  void stereo_block(const float* in, float* out) noexcept {
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      conv->write_input(in[i]);
      std::tie(out[2 * i], out[2 * i + 1]) = conv->kernel_sample(0);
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

// Argument: 0 the baseline form, 1 the dispatched form.
void BM_Ours(benchmark::State& state) {
  const FormScope form(state.range(0) != 0);
  run_blocks<Ours>(state);
}
void BM_Zita(benchmark::State& state) { run_blocks<Zita>(state); }
BENCHMARK(BM_Zita);
BENCHMARK(BM_Ours)->Arg(0)->Arg(1);

// The heavy session's cabinet, whole: head and tail of both channels per block.
void BM_Cabinet(benchmark::State& state) {
  const FormScope form(state.range(0) != 0);
  Ours ours(tarvik_bench::cabinet_planes(kCabinetTaps, 5));
  const std::vector<float> input = tarvik_bench::noise(kBlockFrames * 64, 6, 0.5F);
  std::vector<float> out(2 * kBlockFrames);
  std::size_t block = 0;
  for (auto _ : state) {
    ours.stereo_block(input.data() + (block % 64) * kBlockFrames, out.data());
    benchmark::DoNotOptimize(out.data());
    ++block;
  }
}
BENCHMARK(BM_Cabinet)->Arg(0)->Arg(1);

// The same cabinet's tail evaluations alone (both channels), as once per block.
void BM_CabinetTail(benchmark::State& state) {
  const FormScope form(state.range(0) != 0);
  Ours ours(tarvik_bench::cabinet_planes(kCabinetTaps, 5));
  const std::vector<float> input = tarvik_bench::noise(kBlockFrames * 64, 6, 0.5F);
  std::vector<float> out(2 * kBlockFrames);
  for (std::size_t block = 0; block < 64; ++block) {  // a delay line full of signal
    ours.stereo_block(input.data() + block * kBlockFrames, out.data());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ours.conv->evaluate_kernel(0, 0, true));
  }
}
BENCHMARK(BM_CabinetTail)->Arg(0)->Arg(1);

// A stereo cabinet's transforms per block: the input block forward, each channel's sum back.
void BM_CabinetTransforms(benchmark::State& state) {
  const auto plan = prepare::FftPlan::new_plan();
  const auto scratch = prepare::FftScratch::make(*plan);
  std::vector<float> block = tarvik_bench::noise(kFftSize, 7, 0.5F);
  std::fill(block.begin() + kBlockFrames, block.end(), 0.0F);
  Spectrum spectrum;
  std::array<float, kFftSize> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(scratch->forward(std::span<const float, kFftSize>(block.data(), kFftSize), spectrum));
    benchmark::DoNotOptimize(scratch->inverse(spectrum, out));
    benchmark::DoNotOptimize(scratch->inverse(spectrum, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CabinetTransforms);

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
  const cpu_form::Form chosen = cpu_form::active();
  bool agree = true;
  for (const bool dispatched : {false, true}) {
    const FormScope form(dispatched);
    const double relative = disagreement(latency);
    std::printf("%s form: zita-convolver latency %zu frames; outputs agree within %.3g of the peak at that latency: %s\n",
                std::string(cpu_form::name(cpu_form::active())).c_str(), latency, relative,
                relative <= 1e-5 ? "ok" : "TOO FAR APART");
    agree = agree && relative <= 1e-5;
  }
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double zita = reporter.ns["BM_Zita"];
  const double budget_ns = 1e9 * static_cast<double>(kBlockFrames) / kRate;
  const std::string dispatched(cpu_form::name(chosen));
  std::printf("\nsummary (CPU time per 128-frame block at 48 kHz, budget %.3f ms; dispatched form %s)\n",
              budget_ns / 1e6, dispatched.c_str());
  std::printf("24,576-tap mono response:\n");
  std::printf("  zita-convolver (128-frame partitions, %zu frames latency): %9.1f ns, %.2f %% of the budget\n",
              latency, zita, 100.0 * zita / budget_ns);
  for (const bool d : {false, true}) {
    const double ours = reporter.ns[d ? "BM_Ours/1" : "BM_Ours/0"];
    std::printf("  ours (zero latency), %-9s form: %9.1f ns = %.2f x zita (target <= 1.0), %.2f %% of the budget\n",
                d ? dispatched.c_str() : "baseline", ours, ours / zita, 100.0 * ours / budget_ns);
  }
  std::printf("4,096-tap stereo cabinet (the heavy session's):\n");
  const double base = reporter.ns["BM_Cabinet/0"];
  const double fast = reporter.ns["BM_Cabinet/1"];
  for (const bool d : {false, true}) {
    const double whole = d ? fast : base;
    const double tail = reporter.ns[d ? "BM_CabinetTail/1" : "BM_CabinetTail/0"];
    std::printf("  %-9s form: %8.1f ns (tail evaluations %7.1f ns, the rest (heads, input transform) %7.1f ns), "
                "%.2f %% of the budget\n",
                d ? dispatched.c_str() : "baseline", whole, tail, whole - tail, 100.0 * whole / budget_ns);
  }
  const double transforms = reporter.ns["BM_CabinetTransforms"];
  std::printf("  dispatched / baseline: %.2f; its transforms (1 forward, 2 inverse): %.1f ns, %.1f %% of the "
              "dispatched form's block, %.3f %% of the budget\n",
              fast / base, transforms, 100.0 * transforms / fast, 100.0 * transforms / budget_ns);
  benchmark::Shutdown();
  return agree ? 0 : 1;
}
