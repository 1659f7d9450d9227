// Deriving the render program of a worst-case effects session at 48 kHz, as the transport
// pump's parameter refresh does (quietly): 64 tracks (a master, 16 buses, 47 audio tracks
// with 4 clips each), every track, bus and master with a 16-stage chain (12 eq bands, a
// compressor, a delay, a reverb, a neural amp with a model), buses sending bus to bus and
// tracks sending pre- and post-fader into buses, so that every planner cap is reached:
// 16 materialized buses (the 17th destination overflows), 16 source buses, 8 pooled
// buffers, 16 amp stages, 3 model cores and 16 convolvers. Beside it in the same run: the
// same session with every "effects" member removed (the plain mix). Target: at most 4 x
// the plain derivation, and under 10 % of the pump's 16 ms tick.
#include <benchmark/benchmark.h>

#include "support/resident_sources.hpp"
#include "support/summary_reporter.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "payload.hpp"
#include "program.hpp"

namespace {

using tarvik_engine_host::payload::Payload;
namespace eh = tarvik_engine_host;
namespace payload = eh::payload;

constexpr double kTickSeconds = 0.016;
constexpr int kBuses = 16;
constexpr int kAudioTracks = 47;  // with the master and the buses: 64 tracks
constexpr int kClipsPerTrack = 4;

Payload chain(const std::string& prefix) {
  payload::Array bands;
  for (int b = 0; b < 12; ++b) {
    bands.push_back(Payload::object({{"type", b % 3 == 0 ? "lowshelf" : "peaking"},
                                     {"frequency", 100.0 * (b + 1)},
                                     {"gain", 3.0},
                                     {"q", 0.7}}));
  }
  const auto effect = [&prefix](std::string_view type, std::string_view id, Payload params) {
    return Payload::object({{"type", std::string(type)}, {"effectId", prefix + std::string(id)}, {"params", std::move(params)}});
  };
  payload::Array effects;
  effects.push_back(effect("parametric-eq", "eq", Payload::object({{"bands", Payload(std::move(bands))}})));
  effects.push_back(effect("compressor", "comp", Payload::object({{"threshold", -18.0}})));
  effects.push_back(effect("delay", "dly", Payload::object({{"delayTime", 0.3}, {"feedback", 0.4}})));
  effects.push_back(effect("reverb", "rvb", Payload::object({{"decay", 2.5}})));
  effects.push_back(effect("neural-amp", "amp", Payload::object({{"modelId", "m"}, {"cabIrId", "c"}, {"cabEnabled", true}})));
  return Payload(std::move(effects));
}

Payload send(const std::string& bus, bool pre_fader, double level) {
  return Payload::object({{"busId", bus}, {"enabled", true}, {"preFader", pre_fader}, {"level", level}});
}

Payload session(bool effects) {
  payload::Array tracks;
  const auto add = [&](Payload track, const std::string& id) {
    if (effects) track.push("effects", chain(id + "-"));
    tracks.push_back(std::move(track));
  };
  add(Payload::object({{"id", "master"}, {"kind", "master"}, {"gain", 0.9}}), "master");
  for (int b = 0; b < kBuses; ++b) {
    payload::Array sends;
    if (b + 1 < kBuses) sends.push_back(send("bus" + std::to_string(b + 1), false, 0.5));
    add(Payload::object({{"id", "bus" + std::to_string(b)},
                         {"kind", "bus"},
                         {"gain", 0.8},
                         {"pan", (b % 5 - 2) / 2.0},
                         {"sends", Payload(std::move(sends))}}),
        "bus" + std::to_string(b));
  }
  payload::Array clips;
  for (int t = 0; t < kAudioTracks; ++t) {
    const std::string id = "track" + std::to_string(t);
    add(Payload::object({{"id", id},
                         {"kind", "audio"},
                         {"gain", 0.5 + 0.01 * t},
                         {"pan", (t % 9 - 4) / 4.0},
                         {"sends", Payload::array({send("bus" + std::to_string(t % kBuses), t % 3 == 0, 0.5),
                                                   send("bus" + std::to_string((t + 5) % kBuses), false, 0.25)})}}),
        id);
    for (int c = 0; c < kClipsPerTrack; ++c) {
      clips.push_back(Payload::object({{"trackId", id},
                                       {"sourceId", "source" + std::to_string(t)},
                                       {"startFrame", 48000.0 * c},
                                       {"frameCount", 96000.0},
                                       {"fadeInFrames", 480.0},
                                       {"fadeOutFrames", 960.0},
                                       {"gainDb", -3.0}}));
    }
  }
  return Payload::object({{"tracks", Payload(std::move(tracks))},
                          {"clips", Payload(std::move(clips))},
                          {"tempo", Payload::object({{"bpm", 128.0}})}});
}

void derive(benchmark::State& state, bool effects) {
  const Payload doc = session(effects);
  const tarvik_bench::ResidentSources sources(kAudioTracks);
  const eh::mix_graph::NoLiveValues overlay;
  std::size_t buses = 0;
  std::size_t stages = 0;
  for (auto _ : state) {
    auto derived = eh::program::derive_in_window(doc, sources, overlay, {}, 48000, true, std::nullopt);
    buses = 0;
    stages = 0;
    if (derived.program.effect_buses) {
      buses = derived.program.effect_buses->buses.size();
      for (const auto& bus : derived.program.effect_buses->buses) stages += bus.stages.size();
    }
    benchmark::DoNotOptimize(&derived);
  }
  state.counters["effect_buses"] = static_cast<double>(buses);
  state.counters["stages"] = static_cast<double>(stages);
}

void BM_DeriveWorstCaseEffects(benchmark::State& state) { derive(state, true); }
void BM_DerivePlainMix(benchmark::State& state) { derive(state, false); }

BENCHMARK(BM_DeriveWorstCaseEffects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DerivePlainMix)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double effects = reporter.ns["BM_DeriveWorstCaseEffects"] / 1e3;
  const double plain = reporter.ns["BM_DerivePlainMix"] / 1e3;
  std::printf("\nsummary (64 tracks, %d clips, 16-stage chains on every track)\n", kAudioTracks * kClipsPerTrack);
  std::printf("  derive without effects:       %9.1f us\n", plain);
  std::printf("  derive with every cap reached: %9.1f us  = %.2f x without (target <= 4)\n", effects,
              plain > 0 ? effects / plain : 0.0);
  std::printf("  share of the pump's 16 ms tick: %.2f %% (target < 10 %%)\n", effects / (kTickSeconds * 1e6) * 100.0);
  benchmark::Shutdown();
  return 0;
}
