// The "ora" lanes and the drum samplers against the real-time budget of one 128-frame
// block at 48 kHz (2.667 ms).
//
// Ora: sixteen lanes, each holding sixteen notes (unison 1, and the worst case unison 7),
// four filter stages, the cutoff swept by the filter envelope (notes restart every second so
// the sweep never settles); reported as the share of the budget one block of all sixteen
// lanes takes. Drums: sixteen samplers with 64 sounding voices each, beside a plain loop doing
// the same multiply-adds into the same buffers (the floor); reported as the ratio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "drum_sampler.hpp"
#include "instrument_mix.hpp"
#include "ora_lane.hpp"
#include "ora_params.hpp"

namespace {

using namespace tarvik_engine_host;

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 128;
constexpr std::size_t kInstances = 16;
constexpr double kBudgetNs = 128.0 / 48000.0 * 1e9;
constexpr std::uint64_t kCycleFrames = 48000;  // notes restart every second
const instrument_mix::Route kRoute{{1.0F, 0.0F, 0.0F, 1.0F}, 0.8F};

class HeldNotes final : public ora_lane::OraFeedEvents {
 public:
  HeldNotes() {
    for (std::uint8_t k = 0; k < 16; ++k) {
      events_.push_back({0, static_cast<std::uint8_t>(48 + k), true, 0.8F});
    }
  }
  std::size_t size() const noexcept override { return events_.size(); }
  ora_lane::OraLaneEvent at(std::size_t i) const noexcept override { return events_[i]; }
  std::uint32_t open_at(std::uint8_t key, std::uint64_t frame) const noexcept override {
    return key >= 48 && key < 64 && frame > 0 ? 1 : 0;
  }

 private:
  std::vector<ora_lane::OraLaneEvent> events_;
};

void BM_OraLanes(benchmark::State& state) {
  const float unison = static_cast<float>(state.range(0));
  ora_params::OraSnapshot s{ora_params::manifest::parsed()->defaults};
  s.values[27] = unison;  // unison-count
  s.values[11] = 4.0F;    // filter-slope
  s.values[9] = 0.0F;     // filter-cutoff
  s.values[17] = 1.0F;    // filterEnv-amount
  s.values[13] = 0.3F;    // filterEnv-attack
  s.values[14] = 0.7F;    // filterEnv-decay
  s.values[15] = 0.0F;    // filterEnv-sustain
  std::vector<ora_lane::OraLane> lanes;
  for (std::size_t i = 0; i < kInstances; ++i) {
    lanes.emplace_back(kBlock, s, kRate);
  }
  const HeldNotes feed;
  std::vector<float> out(kBlock * 2);
  std::uint64_t position = 0;
  for (auto _ : state) {
    if (position == kCycleFrames) {
      position = 0;
      for (auto& lane : lanes) {
        lane.hard_reset();
      }
    }
    for (auto& lane : lanes) {
      lane.render_with(&feed, s, kRoute, position, 2, out, {}, {});
    }
    benchmark::DoNotOptimize(out.data());
    position += kBlock;
  }
  state.counters["voices"] = static_cast<double>(kInstances * 16 * static_cast<std::size_t>(unison));
  state.counters["budget_share"] = benchmark::Counter(
      kBudgetNs * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OraLanes)->Arg(1)->Arg(7)->Unit(benchmark::kMicrosecond);

struct DrumSetup {
  std::vector<drum_kit_prepare::SharedSample> samples;
  DrumSetup() {
    for (int v = 0; v < 64; ++v) {
      auto left = std::make_shared<std::vector<float>>(kCycleFrames);
      auto right = std::make_shared<std::vector<float>>(kCycleFrames);
      for (std::size_t i = 0; i < kCycleFrames; ++i) {
        (*left)[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i * (v + 1))));
        (*right)[i] = -(*left)[i];
      }
      auto s = std::make_shared<drum_kit_prepare::sample::PreparedDrumSample>();
      s->planes = {left, right};
      samples.push_back(s);
    }
  }
};

void BM_DrumSamplers(benchmark::State& state) {
  const DrumSetup setup;
  std::vector<drum_sampler::DrumSampler> samplers(kInstances);
  std::vector<float> out(kBlock * 2);
  std::uint64_t position = 0;
  for (auto _ : state) {
    if (position % kCycleFrames == 0) {
      for (auto& sampler : samplers) {
        for (const auto& s : setup.samples) {
          sampler.trigger(s, 0.5F, false);
        }
      }
    }
    for (auto& sampler : samplers) {
      sampler.render_with(nullptr, kRoute, position, 2, out, {}, {});
    }
    benchmark::DoNotOptimize(out.data());
    position += kBlock;
  }
  state.counters["budget_share"] = benchmark::Counter(
      kBudgetNs * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DrumSamplers)->Unit(benchmark::kMicrosecond);

// The floor: the same voice multiply-adds into two block buffers and the same route
// multiply-adds into the output, with nothing else.
void BM_DrumFloor(benchmark::State& state) {
  const DrumSetup setup;
  std::vector<std::vector<float>> lefts(kInstances, std::vector<float>(kBlock));
  std::vector<std::vector<float>> rights(kInstances, std::vector<float>(kBlock));
  std::vector<float> out(kBlock * 2);
  std::uint64_t position = 0;
  for (auto _ : state) {
    const std::size_t offset = position % kCycleFrames;
    for (std::size_t n = 0; n < kInstances; ++n) {
      float* l = lefts[n].data();
      float* r = rights[n].data();
      std::fill_n(l, kBlock, 0.0F);
      std::fill_n(r, kBlock, 0.0F);
      for (const auto& s : setup.samples) {
        const float* a = s->planes[0]->data() + offset;
        const float* b = s->planes[1]->data() + offset;
        for (std::size_t i = 0; i < kBlock; ++i) {
          l[i] += 0.5F * a[i];
          r[i] += 0.5F * b[i];
        }
      }
      const double g = kRoute.gain;
      for (std::size_t i = 0; i < kBlock; ++i) {
        const double left = l[i];
        const double right = r[i];
        out[2 * i] = static_cast<float>(out[2 * i] + (1.0 * left + 0.0 * right) * g);
        out[2 * i + 1] = static_cast<float>(out[2 * i + 1] + (0.0 * left + 1.0 * right) * g);
      }
    }
    benchmark::DoNotOptimize(out.data());
    position += kBlock;
  }
}
BENCHMARK(BM_DrumFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
