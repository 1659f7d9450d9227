// The neural amp stage's analog-style blocks on one 128-frame mono block at 48 kHz: the
// gate, the filter set after the cabinet (80 Hz high-pass, 8 kHz low-pass, presence) and
// the FMV tone stack, against a plain transposed direct form II loop of four biquads with
// no float rounding of y, no sample hygiene and no state flushing (the floor), measured
// in the same run. Target: at most 2 x the floor.
#include <benchmark/benchmark.h>

#include "support/summary_reporter.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "amp_filters.hpp"
#include "amp_gate.hpp"
#include "fmv_tone_stack.hpp"

namespace {

using namespace tarvik_engine_host;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 128;

std::vector<float> noise(std::size_t values, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.5F, 0.5F);
  std::vector<float> out(values);
  for (float& v : out) v = dist(gen);
  return out;
}

struct Fixture {
  amp_filters::AmpFilterCoeffs filters = *amp_filters::AmpFilterCoeffs::new_coeffs(kRate, 4.0);
  amp_gate::GateParams gate{0.001, std::exp(-1.0 / 2400.0), std::exp(-1.0 / 24.0), std::exp(-1.0 / 2400.0), true};
  fmv_tone_stack::FmvToneStackCoeffs tone = *fmv_tone_stack::FmvToneStackDesigner::resolve(
      *fmv_tone_stack::FmvToneStackDesigner::for_rate(kRate), {0.6, 0.4, 0.7, true});
  std::vector<float> source = noise(kBlock, 1);
  std::vector<float> work = std::vector<float>(kBlock);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FourPlainBiquads(benchmark::State& state) {
  Fixture& f = fixture();
  const std::array<eq_biquad::BiquadCoeffs, 4> c{f.filters.high_pass_80, f.filters.low_pass_8k,
                                                 f.filters.presence_target, f.filters.low_pass_15k};
  std::array<std::array<double, 2>, 4> z{};
  for (auto _ : state) {
    std::memcpy(f.work.data(), f.source.data(), kBlock * sizeof(float));
    for (std::size_t b = 0; b < 4; ++b) {
      const double b0 = c[b].b0, b1 = c[b].b1, b2 = c[b].b2, a1 = c[b].a1, a2 = c[b].a2;
      double z1 = z[b][0], z2 = z[b][1];
      float* s = f.work.data();
      for (std::size_t i = 0; i < kBlock; ++i) {
        const double x = s[i];
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        s[i] = static_cast<float>(y);
      }
      z[b] = {z1, z2};
    }
    benchmark::DoNotOptimize(f.work.data());
    benchmark::ClobberMemory();
  }
}

void BM_GateFiltersToneStack(benchmark::State& state) {
  Fixture& f = fixture();
  amp_gate::GateState gate;
  amp_filters::AmpFilterState filters;
  fmv_tone_stack::FmvToneStackState tone;
  for (auto _ : state) {
    std::memcpy(f.work.data(), f.source.data(), kBlock * sizeof(float));
    amp_gate::GateState::process_block(gate, f.gate, f.work, kBlock);
    for (float& s : f.work) {
      s = amp_filters::AmpFilterState::process_post_cab(filters, f.filters, s);
    }
    fmv_tone_stack::FmvToneStackState::process_block(tone, &f.tone, f.work, kBlock);
    benchmark::DoNotOptimize(f.work.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_FourPlainBiquads);
BENCHMARK(BM_GateFiltersToneStack);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.ns["BM_FourPlainBiquads"];
  const double amp = reporter.ns["BM_GateFiltersToneStack"];
  if (floor > 0 && amp > 0) {
    std::printf("\nsummary (128-frame mono block, 48 kHz)\ngate + filter set + tone stack: %.0f ns, %.2f x the "
                "four-biquad floor (target <= 2)\n",
                amp, amp / floor);
  }
  return 0;
}
