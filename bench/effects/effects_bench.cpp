// Stock effects on one 128-frame stereo segment at 48 kHz, each paired with a baseline in
// the same run:
// - 16 equaliser bands through eq_biquad::process_block against a plain transposed direct
//   form II loop with the same coefficients and no float rounding of y or state flushing
//   (the floor); target at most 1.5 x the floor.
// - 8 plate reverbs (the buffer pool's maximum), all crossfading between their tanks,
//   against the same 8 reverbs running one tank; target at most 10 % of the block's
//   real-time budget (128 / 48,000 s = 2.667 ms).
#include <benchmark/benchmark.h>

#include "support/summary_reporter.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "eq_biquad.hpp"
#include "reverb.hpp"

namespace {

using namespace tarvik_engine_host;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 128;
constexpr std::size_t kBands = 16;
constexpr std::size_t kReverbs = 8;

std::vector<float> noise(std::size_t values, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.5F, 0.5F);
  std::vector<float> out(values);
  for (float& v : out) v = dist(gen);
  return out;
}

struct EqFixture {
  std::vector<eq_biquad::BiquadCoeffs> coeffs;
  std::vector<eq_biquad::EqState> states = std::vector<eq_biquad::EqState>(kBands);
  std::vector<float> source = noise(2 * kBlock, 1);
  std::vector<float> work = std::vector<float>(2 * kBlock);

  EqFixture() {
    for (std::size_t b = 0; b < kBands; ++b) {
      const double f = 40.0 * std::pow(1.4, static_cast<double>(b));
      const double gain = b % 2 == 0 ? 3.0 : -3.0;
      coeffs.push_back(b == 0            ? *eq_biquad::BiquadCoeffs::low_shelf(kRate, f, gain)
                       : b + 1 == kBands ? *eq_biquad::BiquadCoeffs::high_shelf(kRate, f, gain)
                                         : *eq_biquad::BiquadCoeffs::peaking(kRate, f, gain, 1.2));
    }
  }
};

EqFixture& eq_fixture() {
  static EqFixture f;
  return f;
}

struct PlainState {
  double z1 = 0.0, z2 = 0.0;
};

void BM_EqPlainTdf2(benchmark::State& state) {
  EqFixture& f = eq_fixture();
  std::vector<std::array<PlainState, 2>> states(kBands);
  for (auto _ : state) {
    std::memcpy(f.work.data(), f.source.data(), f.work.size() * sizeof(float));
    for (std::size_t b = 0; b < kBands; ++b) {
      const double b0 = f.coeffs[b].b0, b1 = f.coeffs[b].b1, b2 = f.coeffs[b].b2;
      const double a1 = f.coeffs[b].a1, a2 = f.coeffs[b].a2;
      PlainState l = states[b][0], r = states[b][1];
      float* s = f.work.data();
      for (std::size_t i = 0; i < kBlock; ++i) {
        const double xl = s[2 * i], xr = s[2 * i + 1];
        const double yl = b0 * xl + l.z1, yr = b0 * xr + r.z1;
        l.z1 = b1 * xl - a1 * yl + l.z2;
        l.z2 = b2 * xl - a2 * yl;
        r.z1 = b1 * xr - a1 * yr + r.z2;
        r.z2 = b2 * xr - a2 * yr;
        s[2 * i] = static_cast<float>(yl);
        s[2 * i + 1] = static_cast<float>(yr);
      }
      states[b] = {l, r};
    }
    benchmark::DoNotOptimize(f.work.data());
    benchmark::ClobberMemory();
  }
}

void BM_EqBands(benchmark::State& state) {
  EqFixture& f = eq_fixture();
  for (auto _ : state) {
    std::memcpy(f.work.data(), f.source.data(), f.work.size() * sizeof(float));
    for (std::size_t b = 0; b < kBands; ++b) {
      eq_biquad::process_block(f.states[b], f.coeffs[b], f.work, f.work.size());
    }
    for (std::size_t b = 0; b < kBands; ++b) {
      eq_biquad::repair(f.states[b]);
    }
    benchmark::DoNotOptimize(f.work.data());
    benchmark::ClobberMemory();
  }
}

struct ReverbFixture {
  reverb::tuning::ReverbCoeffs full =
      *reverb::tuning::ReverbCoeffs::with_low_band(kRate, 1.5, 0.02, 40, 30, 1.2, 250);
  reverb::tuning::ReverbCoeffs small =
      *reverb::tuning::ReverbCoeffs::with_low_band(kRate, 1.0, 0.02, 40, 30, 1.2, 250);
  std::vector<std::vector<float>> buffers;
  std::vector<reverb::processor::ReverbState> running, crossfading;
  std::vector<float> source = noise(2 * kBlock, 2);
  std::vector<float> work = std::vector<float>(2 * kBlock);

  ReverbFixture() {
    for (std::size_t r = 0; r < kReverbs; ++r) {
      buffers.emplace_back(reverb::tuning::ReverbCoeffs::pooled_words(kRate), 0.0F);
      reverb::processor::ReverbState s;
      for (int i = 0; i < 400; ++i) {  // about a second of signal in the full tank
        std::vector<float> seg = noise(2 * kBlock, 10 + r * 1000 + i);
        s.process_block(full, buffers[r], seg, seg.size());
      }
      running.push_back(s);
      std::vector<float> seg = noise(2 * kBlock, 3);
      s.process_block(small, buffers[r], seg, seg.size());  // starts the crossfade
      crossfading.push_back(s);
    }
  }
};

ReverbFixture& reverb_fixture() {
  static ReverbFixture f;
  return f;
}

// Each iteration restarts from the saved states (a few hundred bytes each), so every
// measured segment runs the same work: one tank, or both tanks mid-crossfade.
void run_reverbs(benchmark::State& state, bool crossfade) {
  ReverbFixture& f = reverb_fixture();
  std::vector<reverb::processor::ReverbState> states = crossfade ? f.crossfading : f.running;
  const auto& coeffs = crossfade ? f.small : f.full;
  for (auto _ : state) {
    for (std::size_t r = 0; r < kReverbs; ++r) {
      states[r] = crossfade ? f.crossfading[r] : f.running[r];
      std::memcpy(f.work.data(), f.source.data(), f.work.size() * sizeof(float));
      states[r].process_block(coeffs, f.buffers[r], f.work, f.work.size());
      states[r].settle();
    }
    benchmark::DoNotOptimize(f.work.data());
    benchmark::ClobberMemory();
  }
}

void BM_ReverbsOneTank(benchmark::State& state) { run_reverbs(state, false); }
void BM_ReverbsCrossfading(benchmark::State& state) { run_reverbs(state, true); }

BENCHMARK(BM_EqPlainTdf2);
BENCHMARK(BM_EqBands);
BENCHMARK(BM_ReverbsOneTank);
BENCHMARK(BM_ReverbsCrossfading);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double budget_ns = 1e9 * static_cast<double>(kBlock) / kRate;
  const double floor = reporter.ns["BM_EqPlainTdf2"];
  const double bands = reporter.ns["BM_EqBands"];
  const double one_tank = reporter.ns["BM_ReverbsOneTank"];
  const double crossfading = reporter.ns["BM_ReverbsCrossfading"];
  std::printf("\nsummary (128-frame stereo segment, 48 kHz, budget %.0f ns)\n", budget_ns);
  if (floor > 0 && bands > 0) {
    std::printf(
        "16 EQ bands: %.0f ns, %.2f x the plain TDF-II floor (target <= 1.5), %.2f %% of the budget\n", bands,
        bands / floor, 100.0 * bands / budget_ns);
  }
  if (one_tank > 0 && crossfading > 0) {
    std::printf(
        "8 plate reverbs crossfading: %.0f ns, %.2f %% of the budget (target <= 10 %%), %.2f x one tank\n",
        crossfading, 100.0 * crossfading / budget_ns, crossfading / one_tank);
  }
  return 0;
}
