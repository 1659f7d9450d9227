// The cost of a locate: the callback that applies a locate (the render block with a pending
// locate, which resets the effect bus pool: every delay and reverb buffer, every
// convolver's frequency-domain delay line and every model core's history) against an
// ordinary block, both with full pools, at 48 and 96 kHz in 128-frame blocks, through the
// render block as an offline render plays it.
//
// Full pools: 32 audio tracks with a clip each, the first 16 of them (the source effect
// buses' cap) carrying a neural amp stage with a stereo cabinet of the longest response the
// rate accepts, 3 of them with the standard A1 WaveNet core, the first 8 then a delay or a
// reverb (the buffer pool's 8 entries), and compressors and equaliser bands on the other
// stage slots. Each locating block follows ordinary blocks
// that filled the lines, so the locate has something to clear.
// Target: the locating block's extra cost under 25 % of the block's real-time budget
// (2.667 ms at 48 kHz, 1.333 ms at 96 kHz).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "asset_residency.hpp"
#include "convolution/prepare.hpp"
#include "mix_graph.hpp"
#include "program.hpp"
#include "program_installer.hpp"
#include "render.hpp"
#include "render_block.hpp"
#include "render_share.hpp"
#include "resident_amp_assets_store.hpp"
#include "sources.hpp"
#include "support/thread_clock.hpp"
#include "support/bench_assets.hpp"
#include "support/wav_bytes.hpp"

namespace {

using namespace tarvik_engine_host;
using payload::Payload;

constexpr std::size_t kBlock = 128;
constexpr int kBuses = 32;
constexpr int kAmps = 16;
constexpr int kModels = 3;
constexpr int kBuffered = 8;
constexpr int kStagesPerBus = 16;
constexpr std::int64_t kLocates = 200;
// Ordinary blocks between two locates (43 ms at 48 kHz): the lines hold signal when the
// next locate comes.
constexpr int kBetween = 16;

class StoreSources final : public effect_bus_order::SourceLookup {
 public:
  explicit StoreSources(const sources::SourceStore& store) : store_(store) {}
  const effect_bus_order::ProgramSource* find(std::string_view id) const override {
    auto provider = store_.provider(id);
    if (!provider || !provider->first) return nullptr;
    found_ = {std::move(provider->first), provider->second};
    return &found_;
  }

 private:
  const sources::SourceStore& store_;
  mutable effect_bus_order::ProgramSource found_;
};

Payload parse(const nlohmann::ordered_json& json) {
  auto value = payload::decode_payload(payload::Json::parse(json.dump()), {});
  if (!value) throw std::runtime_error("session does not decode");
  return std::move(*value);
}

nlohmann::ordered_json full_pools_session(double source_frames) {
  using J = nlohmann::ordered_json;
  J tracks = J::array();
  J clips = J::array();
  int buffered = 0;
  for (int t = 0; t < kBuses; ++t) {
    const std::string id = "t" + std::to_string(t);
    J effects = J::array();
    if (t < kAmps) {
      J params{{"cabIrId", "c" + std::to_string(t)}, {"cabEnabled", true}, {"gateEnabled", true}};
      if (t < kModels) params["modelId"] = "m";
      effects.push_back(J{{"type", "neural-amp"}, {"effectId", "a" + std::to_string(t)}, {"params", params}});
    }
    // The buffered stages on tracks with effect buses (16 of them run as source buses).
    if (t < kAmps && buffered < kBuffered) {
      const bool delay = buffered % 2 == 0;
      effects.push_back(
          delay ? J{{"type", "delay"},
                    {"effectId", "d" + std::to_string(t)},
                    {"params", J{{"delayTime", 1.9}, {"feedback", 40}}}}
                : J{{"type", "reverb"}, {"effectId", "r" + std::to_string(t)}, {"params", J{{"mix", 50}}}});
      ++buffered;
    }
    const int left = kStagesPerBus - static_cast<int>(effects.size());
    const int compressors = left / 2;
    for (int c = 0; c < compressors; ++c) {
      effects.push_back(
          J{{"type", "compressor"}, {"effectId", "c" + std::to_string(t) + "_" + std::to_string(c)}});
    }
    J bands = J::array();
    for (int b = 0; b < left - compressors; ++b) {
      bands.push_back(J{{"type", b % 2 == 0 ? "peaking" : "lowshelf"},
                        {"frequency", 200.0 * (b + 1)},
                        {"gain", 3.0},
                        {"q", 0.8}});
    }
    effects.push_back(
        J{{"type", "parametric-eq"}, {"effectId", "e" + std::to_string(t)}, {"params", J{{"bands", bands}}}});
    tracks.push_back(J{{"id", id}, {"kind", "audio"}, {"gain", 0.1}, {"effects", effects}});
    clips.push_back(
        J{{"trackId", id}, {"sourceId", "s"}, {"startFrame", 0.0}, {"frameCount", source_frames}});
  }
  return J{{"revision", 1.0}, {"tracks", tracks}, {"clips", clips}};
}

// The whole engine of an offline render at `rate`, playing the full-pools session.
struct Engine {
  explicit Engine(std::uint32_t r)
      : rate(r),
        source_frames(20 * static_cast<std::size_t>(r)),
        state(render::RenderState::seeded(slot, false, r)),
        installer(slot, r),
        share(r, 2) {
    state.metering = false;
    std::vector<media_decode::Plane> planes;
    for (unsigned ch = 0; ch < 2; ++ch) {
      planes.push_back(
          std::make_shared<const std::vector<float>>(tarvik_bench::noise(source_frames, 1 + ch, 0.3F)));
    }
    if (!sources.register_planes("s", std::move(planes), rate)) throw std::runtime_error("source refused");
    const auto add = [&](asset_residency::AssetKind kind, const std::string& id,
                         const std::vector<std::uint8_t>& bytes) {
      if (!assets.register_bytes(kind, id, bytes)) throw std::runtime_error("asset refused: " + id);
    };
    const std::string model = tarvik_bench::standard_model_bytes();
    add(asset_residency::AssetKind::NamModel, "m", std::vector<std::uint8_t>(model.begin(), model.end()));
    for (int c = 0; c < kAmps; ++c) {
      add(asset_residency::AssetKind::CabIr, "c" + std::to_string(c),
          tarvik_bench::wav_bytes(tarvik_bench::cabinet_planes(convolution::length_limit(rate), 10 + 2 * c),
                                  rate));
    }
    installer.set_model_returns(state.bus_pool->model_returns());
    installer.set_cabinet_pool(state.bus_pool->fft_plan(), state.bus_pool->kernel_returns());
    const Payload session = parse(full_pools_session(static_cast<double>(source_frames)));
    const StoreSources lookup(sources);
    const mix_graph::NoLiveValues no_live_values;
    const program::MonitorSet no_monitors;
    (void)installer.install_with_graph(session, lookup, no_live_values, no_monitors, false);
    if (installer.settle_amp_stages(resident_amp_assets_store::ResidentAmpAssetsStore(&assets), false)
            .changed) {
      (void)installer.install_with_graph(session, lookup, no_live_values, no_monitors, true);
    }
    share.set_playing(true);
    share.request_locate(0, 0);
    for (int i = 0; i < 8; ++i) block();  // the program adopted, the kernels crossfaded in
  }

  void block() noexcept {
    if (state.position + kBlock > source_frames) share.request_locate(0, 0);  // never reached
    std::fill(chunk.begin(), chunk.end(), 0.0F);
    render::render_block_at_latency_frames(share, state, chunk, chunk.size(), 0);
  }

  std::uint32_t rate;
  std::size_t source_frames;
  sources::SourceStore sources = sources::SourceStore::with_audio_cache_root(std::nullopt);
  asset_residency::AssetResidencyStore assets =
      asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  std::shared_ptr<program_slot::ProgramSlot> slot = program_slot::ProgramSlot::make();
  render::RenderState state;
  program_slot::ProgramInstaller installer;
  render_share::RenderShare share;
  std::vector<float> chunk = std::vector<float>(2 * kBlock);
};

using bench_support::median;
using bench_support::thread_ns;

// Medians of the blocks that apply a locate and of the ordinary blocks just before them
// (the same state, lines full), timed one by one in the same run so that the machine's
// load weighs on both alike; the blocks in between play untimed.
struct Medians {
  double ordinary = 0.0;
  double locating = 0.0;
};
std::map<std::uint32_t, Medians> g_medians;

void run(benchmark::State& st, std::uint32_t rate) {
  Engine engine(rate);
  std::vector<double> ordinary;
  std::vector<double> locating;
  for (auto _ : st) {
    for (int i = 0; i < kBetween; ++i) engine.block();
    double t0 = thread_ns();
    engine.block();
    ordinary.push_back(thread_ns() - t0);
    // A locate back to the same place each time: the same stretch of the session.
    engine.share.request_locate(static_cast<std::uint64_t>(rate), 0);
    t0 = thread_ns();
    engine.block();
    locating.push_back(thread_ns() - t0);
    benchmark::DoNotOptimize(engine.chunk.data());
  }
  g_medians[rate] = {median(ordinary), median(locating)};
  st.counters["resets"] = static_cast<double>(engine.state.bus_pool->resets());
}

void BM_Locates48k(benchmark::State& st) { run(st, 48000); }
void BM_Locates96k(benchmark::State& st) { run(st, 96000); }

BENCHMARK(BM_Locates48k)->Iterations(kLocates);
BENCHMARK(BM_Locates96k)->Iterations(kLocates);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nsummary (CPU time per 128-frame block, full pools, medians of %lld)\n",
              static_cast<long long>(kLocates));
  for (const auto& [rate, m] : g_medians) {
    const double budget_ns = 1e9 * static_cast<double>(kBlock) / rate;
    std::printf(
        "  %u Hz: ordinary block %.1f us, locating block %.1f us: extra %.1f us = %.1f %% of the %.3f ms "
        "block (target < 25 %%)\n",
        rate, m.ordinary / 1e3, m.locating / 1e3, (m.locating - m.ordinary) / 1e3,
        100.0 * (m.locating - m.ordinary) / budget_ns, budget_ns / 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
