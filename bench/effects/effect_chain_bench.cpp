// Track effect chain resolution: 64 tracks of 16 stages each (parametric-eq bands, a
// delay, a reverb, a compressor and a neural amp with its tone stack) resolved at 48 kHz,
// as a knob drag re-derives them on every parameter post. Reported as a share of the
// transport pump's 16 ms tick (target at most 10 %), beside the same tracks with every
// effect disabled (the floor: reading the chain without designing coefficients).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "effect_chain.hpp"
#include "effect_telemetry_layout.hpp"
#include "mix_graph.hpp"
#include "payload.hpp"

namespace {

using namespace tarvik_engine_host;
using payload::Payload;

constexpr double kTickSeconds = 0.016;
constexpr int kTracks = 64;

Payload track(int index, bool enabled) {
  payload::Array bands;
  for (int b = 0; b < 12; ++b) {
    bands.push_back(Payload::object({{"type", b % 3 == 0 ? "lowshelf" : "peaking"},
                                     {"frequency", 100.0 * (b + 1)},
                                     {"gain", 3.0},
                                     {"q", 0.7}}));
  }
  const auto effect = [enabled](std::string_view type, std::string_view id, Payload params) {
    return Payload::object({{"type", std::string(type)},
                            {"effectId", std::string(id)},
                            {"enabled", enabled},
                            {"params", std::move(params)}});
  };
  payload::Array effects;
  effects.push_back(effect("parametric-eq", "eq", Payload::object({{"bands", Payload(std::move(bands))}})));
  effects.push_back(effect("compressor", "comp", Payload::object({{"threshold", -18.0}})));
  effects.push_back(effect("delay", "dly", Payload::object({{"delayTime", 0.3}, {"pingPong", true}})));
  effects.push_back(effect("reverb", "rvb", Payload::object({{"decay", 2.5}})));
  effects.push_back(effect("neural-amp", "amp",
                           Payload::object({{"modelId", "m"}, {"bassKnob", 0.3}, {"trebleKnob", 0.7}})));
  return Payload::object({{"id", "t" + std::to_string(index)}, {"kind", "audio"}, {"effects", Payload(std::move(effects))}});
}

void resolve_all(benchmark::State& state, bool enabled) {
  payload::Array tracks;
  for (int i = 0; i < kTracks; ++i) tracks.push_back(track(i, enabled));
  const auto ids = effect_telemetry_layout::effect_telemetry_ids(tracks);
  const mix_graph::NoLiveValues live;
  std::size_t stages = 0;
  for (auto _ : state) {
    stages = 0;
    for (const Payload& t : tracks) {
      auto spec = effect_chain::resolve_track_chain(t, live, *t.get("id")->as_string(), 48000, true, ids, 120.0);
      stages += spec->stages.size();
      benchmark::DoNotOptimize(spec);
    }
  }
  state.counters["stages"] = static_cast<double>(stages);
  state.counters["share_of_16ms_tick"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTickSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Resolve64TracksOf16Stages(benchmark::State& state) { resolve_all(state, true); }
void BM_Resolve64TracksAllDisabled(benchmark::State& state) { resolve_all(state, false); }

BENCHMARK(BM_Resolve64TracksOf16Stages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resolve64TracksAllDisabled)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
