// Stock effects on one 128-frame stereo segment at 48 kHz, each paired with a baseline in
// the same run; the kernels that have a processor-specific form run as the baseline form
// and as the form the processor chooses (avx2+fma where it has them), side by side:
// - 16 equaliser bands (and 3, a parametric EQ's usual count) through
//   eq_biquad::process_bands, the path of the bus runner, and 16 through process_block band
//   after band, against a plain transposed direct form II loop band after band with the
//   same coefficients and no float rounding of y or state flushing (the floor); target at
//   most 1.2 x the floor.
// - one compressor (threshold -24 dB, ratio 4, knee 8 dB, on noise mostly above the
//   threshold) against a plain loop of the same per-sample arithmetic: detector, 20 log10
//   level, knee, attack/release smoothing and 10^(-g/20) gain, straight from the library
//   per sample, with neither the release adaptation nor any check (the floor); target at
//   most 1.5 x the floor.
// - 8 plate reverbs (the buffer pool's maximum), all crossfading between their tanks,
//   against the same 8 reverbs running one tank; target at most 10 % of the block's
//   real-time budget (128 / 48,000 s = 2.667 ms).
#include <benchmark/benchmark.h>

#include "support/form_scope.hpp"
#include "support/summary_reporter.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compressor.hpp"
#include "cpu_form.hpp"
#include "eq_biquad.hpp"
#include "reverb.hpp"

namespace {

using namespace tarvik_engine_host;
namespace cpu_form = tarvik_common::cpu_form;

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

// Argument: the number of bands.
void BM_EqPlainTdf2(benchmark::State& state) {
  EqFixture& f = eq_fixture();
  const auto bands = static_cast<std::size_t>(state.range(0));
  std::vector<std::array<PlainState, 2>> states(kBands);
  for (auto _ : state) {
    std::memcpy(f.work.data(), f.source.data(), f.work.size() * sizeof(float));
    for (std::size_t b = 0; b < bands; ++b) {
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
using tarvik_bench::FormScope;

void BM_EqBands(benchmark::State& state) {
  const FormScope form(state.range(0) != 0);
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

// Arguments: the form, the number of bands.
void BM_EqRun(benchmark::State& state) {
  const FormScope form(state.range(0) != 0);
  EqFixture& f = eq_fixture();
  const auto count = static_cast<std::size_t>(state.range(1));
  std::vector<eq_biquad::BandRef> bands;
  for (std::size_t b = 0; b < count; ++b) {
    bands.push_back({&f.states[b], &f.coeffs[b]});
  }
  for (auto _ : state) {
    std::memcpy(f.work.data(), f.source.data(), f.work.size() * sizeof(float));
    eq_biquad::process_bands(bands, f.work, f.work.size());
    for (std::size_t b = 0; b < count; ++b) {
      eq_biquad::repair(f.states[b]);
    }
    benchmark::DoNotOptimize(f.work.data());
    benchmark::ClobberMemory();
  }
}

struct CompressorFixture {
  compressor::CompressorCoeffs coeffs = *compressor::CompressorCoeffs::new_coeffs(kRate, -24, 4, 8, 0.003, 0.25, 0, 100);
  std::vector<float> source = noise(2 * kBlock, 4);
  std::vector<float> work = std::vector<float>(2 * kBlock);
};

CompressorFixture& compressor_fixture() {
  static CompressorFixture f;
  return f;
}

void BM_CompressorPlainLoop(benchmark::State& state) {
  CompressorFixture& f = compressor_fixture();
  const compressor::CompressorCoeffs& c = f.coeffs;
  double peak = 0.0, mean = 0.0, g = 0.0;
  for (auto _ : state) {
    std::memcpy(f.work.data(), f.source.data(), f.work.size() * sizeof(float));
    float* s = f.work.data();
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double l = s[2 * i], r = s[2 * i + 1];
      const double level = std::max(std::fabs(l), std::fabs(r));
      const double p = level * level;
      peak = std::max(p, c.detector_coeff * peak + (1.0 - c.detector_coeff) * p);
      mean = c.detector_coeff * mean + (1.0 - c.detector_coeff) * p;
      const double v = 20.0 * std::log10(std::max(level, 1e-6)) - c.threshold;
      double t = 0.0;
      if (2.0 * std::fabs(v) <= c.knee) {
        const double u = v + c.knee / 2.0;
        t = (1.0 - c.slope) * u * u / (2.0 * c.knee);
      } else if (2.0 * v > c.knee) {
        t = (1.0 - c.slope) * v;
      }
      const double k = t > g ? c.attack_coeff : c.release_coeff;
      g = g * k + t * (1.0 - k);
      const double gain = c.mix * (std::pow(10.0, -g / 20.0) * c.makeup - 1.0) + 1.0;
      s[2 * i] = static_cast<float>(l * gain);
      s[2 * i + 1] = static_cast<float>(r * gain);
    }
    benchmark::DoNotOptimize(f.work.data());
    benchmark::DoNotOptimize(peak);
    benchmark::DoNotOptimize(mean);
    benchmark::ClobberMemory();
  }
}

void BM_Compressor(benchmark::State& state) {
  const FormScope form(state.range(0) != 0);
  CompressorFixture& f = compressor_fixture();
  compressor::CompressorState comp;
  for (auto _ : state) {
    std::memcpy(f.work.data(), f.source.data(), f.work.size() * sizeof(float));
    benchmark::DoNotOptimize(comp.process_block(f.coeffs, f.work, f.work.size(), true));
    comp.repair();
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

// Argument 0: the baseline form; 1: the dispatched form.
BENCHMARK(BM_EqPlainTdf2)->Arg(16)->Arg(3);
BENCHMARK(BM_EqBands)->Arg(0)->Arg(1);
BENCHMARK(BM_EqRun)->Args({0, 16})->Args({1, 16})->Args({0, 3})->Args({1, 3});
BENCHMARK(BM_CompressorPlainLoop);
BENCHMARK(BM_Compressor)->Arg(0)->Arg(1);
BENCHMARK(BM_ReverbsOneTank);
BENCHMARK(BM_ReverbsCrossfading);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double budget_ns = 1e9 * static_cast<double>(kBlock) / kRate;
  const double floor = reporter.ns["BM_EqPlainTdf2/16"];
  const double floor3 = reporter.ns["BM_EqPlainTdf2/3"];
  const double comp_floor = reporter.ns["BM_CompressorPlainLoop"];
  const double one_tank = reporter.ns["BM_ReverbsOneTank"];
  const double crossfading = reporter.ns["BM_ReverbsCrossfading"];
  const std::string dispatched(cpu_form::name(cpu_form::active()));
  std::printf("\nsummary (128-frame stereo segment, 48 kHz, budget %.0f ns; dispatched form %s)\n", budget_ns,
              dispatched.c_str());
  // One line per form of a kernel: time, ratio to its floor, share of the budget.
  const auto forms = [&](const char* what, const char* bench, const char* suffix, double base,
                         const char* target) {
    for (const char* arg : {"/0", "/1"}) {
      const double t = reporter.ns[std::string(bench) + arg + suffix];
      if (t > 0 && base > 0) {
        std::printf("%-28s %-9s: %6.0f ns, %.2f x the floor (target <= %s), %.2f %% of the budget\n", what,
                    arg[1] == '0' ? "baseline" : dispatched.c_str(), t, t / base, target, 100.0 * t / budget_ns);
      }
    }
  };
  forms("16 EQ bands, band by band", "BM_EqBands", "", floor, "1.2");
  forms("16 EQ bands, one run", "BM_EqRun", "/16", floor, "1.2");
  forms("3 EQ bands, one run", "BM_EqRun", "/3", floor3, "1.2");
  forms("compressor", "BM_Compressor", "", comp_floor, "1.5");
  if (one_tank > 0 && crossfading > 0) {
    std::printf(
        "8 plate reverbs crossfading: %.0f ns, %.2f %% of the budget (target <= 10 %%), %.2f x one tank\n",
        crossfading, 100.0 * crossfading / budget_ns, crossfading / one_tank);
  }
  return 0;
}
