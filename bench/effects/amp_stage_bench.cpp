// One neural amp stage per 128-frame block: the standard A1 WaveNet core and a stereo
// cabinet of the longest accepted response, with the gate, tone stack and filters on, at
// 48 kHz; beside the model runner alone plus the convolver alone on the same input in the
// same run (target: the stage at most 1.1 x their sum), reported as a share of the
// 2.667 ms block. Then the same stage on a 44.1 kHz device with the 48 kHz model (through
// its rate conversion, the cabinet at 44.1 kHz's longest response): target at most
// 1.25 x the same-rate stage. Then the stage's fixed filters and tone stack alone (the
// 15 kHz low-pass before the tone stack, the tone stack, the filter set after the cabinet)
// on one 128-frame mono block, as the stage runs them. Every figure in the baseline
// processor form and the dispatched one (the form this processor chose at start), side by
// side in the same run.
#include <benchmark/benchmark.h>

#include "support/bench_assets.hpp"
#include "support/form_scope.hpp"
#include "support/summary_reporter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "amp_core.hpp"
#include "amp_filters.hpp"
#include "amp_pool.hpp"
#include "amp_residence.hpp"
#include "amp_stage.hpp"
#include "cab_ir.hpp"
#include "cab_slot.hpp"
#include "convolution/prepare.hpp"
#include "convolution/processor.hpp"
#include "cpu_form.hpp"
#include "eq_biquad.hpp"
#include "fmv_tone_stack.hpp"

namespace {

using namespace tarvik_engine_host;
namespace cpu_form = tarvik_common::cpu_form;

constexpr std::size_t kBlock = 128;

// A stereo, decaying noise cabinet of the longest response accepted at `rate`.
std::shared_ptr<const cab_ir::CabIrItem> cabinet(const convolution::prepare::FftPlan& plan, std::uint32_t rate) {
  const std::size_t taps = convolution::length_limit(rate);
  media_decode::DecodedAudio ir;
  ir.sample_rate = rate;
  ir.frames = taps;
  for (auto& h : tarvik_bench::cabinet_planes(taps, 10)) {
    ir.planes.push_back(std::make_shared<const std::vector<float>>(std::move(h)));
  }
  return *cab_ir::prepare_cab_ir(plan, rate, ir);
}

struct Stage {
  std::uint32_t rate;
  std::shared_ptr<const convolution::prepare::FftPlan> plan = convolution::prepare::FftPlan::new_plan();
  std::unique_ptr<amp_pool::AmpPool> pool = amp_pool::AmpPool::new_pool(rate);
  amp_residence::AmpModelSlot model_slot{0, rate};
  cab_stage::residence::CabIrSlot cab_slot{1, rate};
  std::unique_ptr<convolution::processor::PartitionedConvolver> conv =
      convolution::processor::PartitionedConvolver::empty(plan, rate);
  amp_stage::AmpStageSettings settings;
  amp_stage::AmpStageState state = amp_stage::AmpStageState::for_rate(rate);
  std::vector<float> input = tarvik_bench::noise(kBlock * 64, 2, 0.3F);
  std::vector<float> buffer = std::vector<float>(2 * kBlock);
  std::size_t block = 0;

  explicit Stage(std::uint32_t r) : rate(r) {
    model_slot.install(*tarvik_amp::amp_core::load_amp_model(tarvik_bench::standard_model_bytes(), rate, kBlock));
    cab_slot.publish(cabinet(*plan, rate));
    settings.filters = *amp_filters::AmpFilterCoeffs::new_coeffs(rate, 3.0);
    settings.gate = amp_gate::GateParams{0.001, std::exp(-1.0 / 2400.0), std::exp(-1.0 / 24.0),
                                         std::exp(-1.0 / 2400.0), true};
    settings.tone_stack = fmv_tone_stack::FmvToneStackDesigner::resolve(
        *fmv_tone_stack::FmvToneStackDesigner::for_rate(rate), {0.6, 0.4, 0.7, true});
    settings.input_gain = 1.5;
    settings.output_gain = 0.7;
    settings.output_ramp = static_cast<std::uint32_t>(std::round(0.01 * rate));
    settings.fade_len = settings.output_ramp;
    settings.cab = amp_stage_spec::CabSettings{0.5F, 1, true, 0.0, true, true};
    const std::vector<amp_stage_spec::AmpStageKey> stages{{1, 1}};
    pool->adopt_program(stages);
  }
  void run() noexcept {
    const float* in = input.data() + (block % 64) * kBlock;
    for (std::size_t i = 0; i < kBlock; ++i) buffer[2 * i] = buffer[2 * i + 1] = in[i];
    amp_stage::AmpStageState::process_interleaved(settings, *pool->claimed({1, 1}), state, &model_slot, &cab_slot,
                                                  conv.get(), buffer, buffer.size());
    ++block;
  }
};
using tarvik_bench::FormScope;

void BM_Stage48k(benchmark::State& st) {
  const FormScope form(st.range(0) != 0);
  Stage stage(48000);
  for (auto _ : st) {
    stage.run();
    benchmark::DoNotOptimize(stage.buffer.data());
  }
}

void BM_Stage44k1WithA48kModel(benchmark::State& st) {
  const FormScope form(st.range(0) != 0);
  Stage stage(44100);
  for (auto _ : st) {
    stage.run();
    benchmark::DoNotOptimize(stage.buffer.data());
  }
}

void BM_RunnerAlone48k(benchmark::State& st) {
  const FormScope form(st.range(0) != 0);
  auto model = *tarvik_amp::amp_core::load_amp_model(tarvik_bench::standard_model_bytes(), 48000, kBlock);
  const std::vector<float> input = tarvik_bench::noise(kBlock * 64, 2, 0.3F);
  std::vector<float> block(kBlock);
  std::size_t k = 0;
  for (auto _ : st) {
    std::copy_n(input.data() + (k++ % 64) * kBlock, kBlock, block.data());
    model->process(block);
    benchmark::DoNotOptimize(block.data());
  }
}

void BM_ConvolverAlone48k(benchmark::State& st) {
  const FormScope form(st.range(0) != 0);
  const auto plan = convolution::prepare::FftPlan::new_plan();
  auto conv = convolution::processor::PartitionedConvolver::empty(plan, 48000);
  const auto item = cabinet(*plan, 48000);
  conv->install_incoming(item->ir.kernel);
  const std::vector<float> input = tarvik_bench::noise(kBlock * 64, 2, 0.3F);
  std::vector<float> out(2 * kBlock);
  std::size_t k = 0;
  for (auto _ : st) {
    const float* in = input.data() + (k++ % 64) * kBlock;
    for (std::size_t i = 0; i < kBlock; ++i) {
      conv->write_input(in[i]);
      const auto [l, r] = conv->kernel_sample(conv->active());
      out[2 * i] = l;
      out[2 * i + 1] = r;
      conv->advance_input();
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// The stage's fixed filters and tone stack on one mono block, with the stage's settings
// (presence at 3 dB, settled), called as the stage calls them.
void BM_FiltersAndToneStack48k(benchmark::State& st) {
  const FormScope form(st.range(0) != 0);
  const auto filters = *amp_filters::AmpFilterCoeffs::new_coeffs(48000, 3.0);
  const auto tone = *fmv_tone_stack::FmvToneStackDesigner::resolve(
      *fmv_tone_stack::FmvToneStackDesigner::for_rate(48000), {0.6, 0.4, 0.7, true});
  amp_filters::AmpFilterState state;
  fmv_tone_stack::FmvToneStackState tone_state;
  const std::vector<float> input = tarvik_bench::noise(kBlock * 64, 2, 0.3F);
  std::vector<float> block(kBlock);
  std::size_t k = 0;
  for (auto _ : st) {
    std::copy_n(input.data() + (k++ % 64) * kBlock, kBlock, block.data());
    for (float& s : block) s = eq_biquad::filter_sample(state.low_pass_15k, filters.low_pass_15k, s);
    fmv_tone_stack::FmvToneStackState::process_block(tone_state, &tone, block, kBlock);
    for (float& s : block) s = amp_filters::AmpFilterState::process_post_cab(state, filters, s);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_RunnerAlone48k)->Arg(0)->Arg(1);
BENCHMARK(BM_ConvolverAlone48k)->Arg(0)->Arg(1);
BENCHMARK(BM_Stage48k)->Arg(0)->Arg(1);
BENCHMARK(BM_Stage44k1WithA48kModel)->Arg(0)->Arg(1);
BENCHMARK(BM_FiltersAndToneStack48k)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double budget_ns = 1e9 * static_cast<double>(kBlock) / 48000.0;
  const std::string dispatched(cpu_form::name(cpu_form::active()));
  std::printf("\nsummary (CPU time per 128-frame block; A1 standard core, stereo cabinet of 0.512 s; "
              "dispatched form %s)\n",
              dispatched.c_str());
  for (const char* arg : {"/0", "/1"}) {
    const auto ns = [&](const char* bench) { return reporter.ns[std::string(bench) + arg]; };
    const double runner = ns("BM_RunnerAlone48k");
    const double conv = ns("BM_ConvolverAlone48k");
    const double stage = ns("BM_Stage48k");
    const double stage44 = ns("BM_Stage44k1WithA48kModel");
    const double filters = ns("BM_FiltersAndToneStack48k");
    std::printf("%s form\n", arg[1] == '0' ? "baseline" : dispatched.c_str());
    if (runner > 0 && conv > 0 && stage > 0 && stage44 > 0) {
      std::printf("  runner alone %.1f ns + convolver alone %.1f ns = %.1f ns\n", runner, conv, runner + conv);
      std::printf("  stage at 48 kHz: %.1f ns = %.2f x the sum (target <= 1.1); %.1f %% of the %.3f ms block\n",
                  stage, stage / (runner + conv), 100.0 * stage / budget_ns, budget_ns / 1e6);
      std::printf("  stage at 44.1 kHz with the 48 kHz model: %.1f ns = %.2f x the 48 kHz stage (target <= 1.25)\n",
                  stage44, stage44 / stage);
    }
    if (filters > 0) {
      std::printf("  fixed filters and tone stack alone: %.1f ns, %.2f %% of the block", filters,
                  100.0 * filters / budget_ns);
      if (stage > 0) std::printf(", %.1f %% of the 48 kHz stage", 100.0 * filters / stage);
      std::printf("\n");
    }
  }
  benchmark::Shutdown();
  return 0;
}
