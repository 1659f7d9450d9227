// Deriving and installing the render program of a 64-track session with 1,000 clips
// (master, 4 buses with sends, 51 audio tracks, 8 MIDI tracks on a 16-instance pool),
// against reading the same session document from its JSON text into a payload (the
// project's JSON reader and payload decoder) in the same run.
#include <benchmark/benchmark.h>

#include "support/resident_sources.hpp"
#include "support/summary_reporter.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "payload.hpp"
#include "program_installer.hpp"
#include "wire.hpp"

namespace {

using tarvik_engine_host::payload::Payload;
namespace eh = tarvik_engine_host;

// Together with the master these make 1 + 4 + 51 + 8 = 64 tracks. The summary prints that 64 as
// literal text, so a change to any of these counts needs the same change there.
constexpr int kAudioTracks = 51;
constexpr int kMidiTracks = 8;
constexpr int kBuses = 4;
constexpr int kClips = 1000;

// Builds the session text on the first call and keeps it for the life of the process, so both
// benchmarks and the byte count in the summary refer to the same document.
const std::string& document() {
  static const std::string text = [] {
    nlohmann::ordered_json tracks = nlohmann::ordered_json::array();
    tracks.push_back({{"id", "master"}, {"kind", "master"}, {"gain", 0.9}, {"pan", 0.0}});
    for (int b = 0; b < kBuses; ++b) {
      tracks.push_back({{"id", "bus" + std::to_string(b)},
                        {"kind", "bus"},
                        {"gain", 0.8},
                        {"pan", 0.0},
                        {"muted", false},
                        {"soloed", false},
                        {"sends", nlohmann::ordered_json::array()}});
    }
    // Gains climb from 0.5 to 1.0 and pans cycle through nine positions: t = 0 gives (0 - 4) / 4 =
    // -1, t = 4 gives 0 and t = 8 gives 1. Sends go round the four buses, and every third track
    // sends before its fader.
    for (int t = 0; t < kAudioTracks; ++t) {
      tracks.push_back({{"id", "track" + std::to_string(t)},
                        {"kind", "audio"},
                        {"gain", 0.5 + 0.01 * t},
                        {"pan", (t % 9 - 4) / 4.0},
                        {"muted", false},
                        {"soloed", false},
                        {"sends",
                         {{{"busId", "bus" + std::to_string(t % kBuses)},
                           {"enabled", true},
                           {"preFader", t % 3 == 0},
                           {"level", 0.5}}}},
                        {"effects", nlohmann::ordered_json::array()}});
    }
    for (int m = 0; m < kMidiTracks; ++m) {
      tracks.push_back(
          {{"id", "midi" + std::to_string(m)},
           {"kind", "midi"},
           {"gain", 0.7},
           {"pan", 0.0},
           {"instrument", {{"instrumentId", "gm-player"}, {"activePresetId", "0-0-" + std::to_string(m)}}}});
    }
    nlohmann::ordered_json clips = nlohmann::ordered_json::array();
    // Clips are dealt to the audio tracks in turn, so tracks 0 to 30 get 20 clips and the others
    // 19. Neighbours on one track start 51 * 4800 = 244,800 frames apart and last 96,000, so they
    // never overlap, while clips on different tracks do. The furthest unlooped read ends at 4320 +
    // 96,000 = 100,320 frames, inside the 192,000-frame source.
    for (int c = 0; c < kClips; ++c) {
      const int t = c % kAudioTracks;
      nlohmann::ordered_json clip = {{"id", "clip" + std::to_string(c)},
                                     {"trackId", "track" + std::to_string(t)},
                                     {"sourceId", "source" + std::to_string(t)},
                                     {"startFrame", 4800.0 * c},
                                     {"frameCount", 96000.0},
                                     {"sourceOffsetFrames", 480.0 * (c % 10)},
                                     {"fadeInFrames", 480.0},
                                     {"fadeOutFrames", 960.0},
                                     {"gainDb", -3.0 + (c % 7)},
                                     {"sourceDurationFrames", 192000.0}};
      // Only these 200 clips carry the loop keys; the others leave them out altogether. A
      // 96,000-frame clip lasts four 24,000-frame loops, entered 1200 frames in.
      if (c % 5 == 0) {
        clip["loopDurationFrames"] = 24000.0;
        clip["loopPhaseFrames"] = 1200.0;
      }
      clips.push_back(std::move(clip));
    }
    nlohmann::ordered_json session = {{"tracks", tracks},
                                      {"clips", clips},
                                      {"tempo", {{"bpm", 128.0}, {"beatsPerBar", 4}}},
                                      {"metronome", {{"enabled", true}, {"gain", 0.5}}}};
    return session.dump();
  }();
  return text;
}

// Runs the two stages that make up the baseline: text to JSON tree, then tree to Payload. Both
// results are dereferenced directly, so document() has to stay valid for the reader and the
// decoder.
Payload parse_document() {
  auto json = eh::wire::parse_json(document());
  auto payload = eh::payload::decode_payload(*json, {});
  return std::move(*payload);
}

void BM_ParseDocument(benchmark::State& state) {
  for (auto _ : state) {
    Payload session = parse_document();
    benchmark::DoNotOptimize(&session);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

// The session is parsed once, ahead of the loop, so the measured time holds derivation and
// installation but no parsing. One installer and one slot serve all iterations, which means each
// install after the first replaces a program already in place.
void BM_DeriveAndInstall(benchmark::State& state) {
  const Payload session = parse_document();
  // The clips name source0 to source50, one for each audio track, hence this count.
  const tarvik_bench::ResidentSources sources(kAudioTracks);
  const eh::mix_graph::NoLiveValues overlay;
  auto slot = eh::program_slot::ProgramSlot::make();
  eh::program_slot::ProgramInstaller installer(slot, 48000, std::vector<eh::program_slot::NotePlanner>(16));
  std::size_t clips = 0;
  for (auto _ : state) {
    auto derived = installer.install_with_graph(session, sources, overlay, {}, false);
    benchmark::DoNotOptimize(&derived);
  }
  // Read back from the slot once timing is over, so the placed_clips counter reports what the
  // installed program really holds and can be compared with kClips.
  clips = slot->current().program->clips.clips().size();
  state.counters["placed_clips"] = static_cast<double>(clips);
}

BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeriveAndInstall)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter(tarvik_bench::Clock::Real);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The keys must match the benchmark function names exactly. Dividing by 1e3 turns nanoseconds
  // into microseconds.
  const double parse = (reporter.ns["BM_ParseDocument"] / 1e3);
  const double install = (reporter.ns["BM_DeriveAndInstall"] / 1e3);
  std::printf("\nsummary (64 tracks, %d clips, %zu-byte document)\n", kClips, document().size());
  std::printf("  parse document from JSON text: %9.1f us\n", parse);
  // The tick is 16,000 us, so an install of 800 us would print as 5.00 %. With no parse time to
  // divide by, the ratio prints as 0.
  std::printf("  derive and install program:    %9.1f us  = %.2f x parse (target <= 2), %.2f %% of the pump's 16 ms tick\n",
              install, parse > 0 ? install / parse : 0.0, install / 16000.0 * 100.0);
  std::printf("  (the same with effect chains on every track: effect_plan_bench)\n");
  benchmark::Shutdown();
  return 0;
}
