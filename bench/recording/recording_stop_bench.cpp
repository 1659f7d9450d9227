// "recording.stop" of a 10-minute stereo take at 48 kHz, from the backend's hand-over to
// the registered source (the surface's stop: the take leaves the scripted backend, its
// planes move into the source store), against one memcpy of the take's bytes into an
// already-touched buffer in the same run. Target: at most 1.5 (the planes are moved,
// never copied a second time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording.hpp"
#include "scripted_capture.hpp"

namespace {

using namespace tarvik_engine_host;
using payload::Payload;

constexpr std::uint32_t kRate = 48'000;
// 10 * 60 * 48,000 = 28,800,000 frames, or 57,600,000 samples in stereo: 230.4 MB of floats.
constexpr std::size_t kFrames = std::size_t{10} * 60 * kRate;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kSamples = kFrames * kChannels;

// Made once and shared, so the copy and the stop handle the same samples. The values form a ramp
// from -0.5 to 0.499 that repeats every 1000 samples.
const std::vector<float>& interleaved_take() {
  static const std::vector<float> samples = [] {
    std::vector<float> v(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) v[i] = static_cast<float>(i % 1000) * 1e-3F - 0.5F;
    return v;
  }();
  return samples;
}

void BM_MemcpyTake(benchmark::State& state) {
  const std::vector<float>& in = interleaved_take();
  // Filling the buffer writes to its pages before timing starts; otherwise the first memcpy would
  // also pay for the page faults.
  std::vector<float> out(kSamples, 1.0F);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kSamples * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * sizeof(float)));
}

// Each iteration records a fresh take with the clock paused and times the stop request alone.
void BM_RecordingStop(benchmark::State& state) {
  const std::vector<float>& in = interleaved_take();
  const Payload arm = Payload::array({Payload::object(
      {{"trackId", "t1"}, {"input", Payload::object({{"kind", "device"}})}, {"channelMode", "stereo"}})});
  for (auto _ : state) {
    state.PauseTiming();
    auto [backend, handle] = capture::ScriptedCapture::create(nullptr);
    handle.set_opened(kChannels, kRate);
    // Taken before the backend moves into the surface, because push_input below still has to reach
    // it.
    capture::ScriptedCapture* scripted = backend.get();
    auto surface = std::make_unique<recording::RecordingSurface>(std::move(backend));
    auto store = std::make_unique<sources::SourceStore>();
    // The order matters: the track is armed, then started, and only then given input. The first
    // step to fail ends the benchmark with an error.
    if (!recording::handle_request(*surface, *store, "arm", arm) ||
        !recording::handle_request(*surface, *store, "start",
                                   Payload::array({Payload::object({{"trackId", "t1"}})})) ||
        !scripted->push_input("t1", in, kChannels)) {
      state.SkipWithError("could not record the take");
      break;
    }
    state.ResumeTiming();

    // The surface is new in each iteration, so the same recording id works every time.
    auto stopped = recording::handle_request(*surface, *store, "stop", Payload::array({"rec-1"}));
    benchmark::DoNotOptimize(stopped);

    state.PauseTiming();
    if (!stopped || *stopped->get("frameCount") != Payload(static_cast<double>(kFrames))) {
      state.SkipWithError("the take was not registered whole");
    }
    // Released while the clock is paused, so that tearing down the store and the surface does not
    // count towards the stop.
    store.reset();
    surface.reset();
    state.ResumeTiming();
  }
}

// The fixed count stops the library from adding iterations to fill its minimum time, which would
// repeat the costly untimed setup for a very short stop. These options also add suffixes to the
// reported names.
BENCHMARK(BM_MemcpyTake)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_RecordingStop)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

// Prints the usual console table and also keeps each run's time per iteration for the summary in
// main.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        // The accumulated time is in seconds over all iterations: 0.4 s over 8 gives 5e7 ns.
        ns[run.benchmark_name()] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      }
    }
  }
  // The time per iteration of the first run whose name begins with `name`.
  double of(const std::string& name) const {
    // Matching by prefix copes with the option suffixes in the run names. The map is sorted, so
    // the first match is the first by name, not by time of running.
    for (const auto& [run, t] : ns) {
      if (run.starts_with(name)) return t;
    }
    return 0.0;
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double copy = reporter.of("BM_MemcpyTake");
  const double stop = reporter.of("BM_RecordingStop");
  std::printf("\nsummary (10-minute stereo take at 48 kHz, %.1f MB)\n",
              static_cast<double>(kSamples * sizeof(float)) / 1e6);
  std::printf("  recording.stop: %10.4f ms, memcpy of the take %.3f ms: ratio %.4f (target <= 1.5)\n",
              stop / 1e6, copy / 1e6, copy > 0 ? stop / copy : 0.0);
  benchmark::Shutdown();
  return 0;
}
