// Canonical checksum of a large session document (10,000 clips, 100,000 MIDI notes,
// about 10 MB of canonical text) against two baselines in the same run: the compact
// wire JSON text of the same document (no key sorting) and FNV-1a alone over text
// already built. The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session_checksum.hpp"
#include "session_gate.hpp"
#include "wire.hpp"

namespace {

using tarvik_engine_host::payload::Array;
using tarvik_engine_host::payload::Payload;
namespace checksum = tarvik_engine_host::session_checksum;

const Payload& big_document() {
  // Built once, on the first call, and shared by reference. The benchmarks call it outside their
  // timed loops, so building the document is not measured.
  static const Payload doc = [] {
    Array clips;
    for (int i = 0; i < 10000; ++i) {
      clips.push_back(Payload::object({{"id", "clip-" + std::to_string(i)},
                                       {"trackId", "track-" + std::to_string(i % 64)},
                                       {"sourceId", "sha256:" + std::string(64, 'a' + i % 6)},
                                       {"startSeconds", i * 0.731},
                                       {"offsetSeconds", 0.0},
                                       {"durationSeconds", 1.25 + i % 7},
                                       {"gain", 0.8},
                                       {"fadeInSeconds", 0.01},
                                       {"fadeOutSeconds", 0.02}}));
    }
    Array notes;
    for (int i = 0; i < 100000; ++i) {
      // Pitches run from 36 to 83. Velocities run from 0 to 126/127, so most are long fractions
      // that put number formatting to work.
      notes.push_back(Payload::object({{"pitch", 36 + i % 48},
                                       {"velocity", (i % 127) / 127.0},
                                       {"startBeats", i * 0.25},
                                       {"lengthBeats", 0.25}}));
    }
    return Payload::object({{"revision", 42},
                            {"tempo", Payload::object({{"bpm", 120}})},
                            {"clips", Payload(std::move(clips))},
                            {"midi", Payload::object({{"notes", Payload(std::move(notes))}})}});
  }();
  return doc;
}

// Filled by the reporter while the benchmarks run and read by main afterwards. Zero means that no
// result was seen.
double g_checksum_ms = 0, g_compact_ms = 0, g_fnv_ms = 0;
std::size_t g_text_bytes = 0;

void BM_SessionChecksum(benchmark::State& state) {
  const Payload& doc = big_document();
  // value() throws if the checksum fails, so a failure cannot pass as a fast run.
  for (auto _ : state) benchmark::DoNotOptimize(checksum::session_checksum(doc).value());
  std::string text;
  (void)checksum::stable_stringify(doc, text);
  // The text is built once more after the loop, only to learn its size for the throughput figure
  // and the summary.
  g_text_bytes = text.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CompactWireJson(benchmark::State& state) {
  const Payload& doc = big_document();
  for (auto _ : state) {
    // Both buffers are new in each pass, so their allocation and the payload encoding are part of
    // this baseline.
    std::vector<std::uint8_t> section;
    std::string out;
    tarvik_engine_host::wire::write_json(tarvik_engine_host::payload::encode_payload(doc, section), out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_FnvOnly(benchmark::State& state) {
  std::string text;
  (void)checksum::stable_stringify(big_document(), text);
  // The text was built before the loop, so only the hash over its bytes is timed.
  for (auto _ : state) benchmark::DoNotOptimize(checksum::fnv1a64(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Picks the three times out of the results as they are reported, and still prints the usual table
// through the base class.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The value is in the unit set at registration. All three benchmarks must keep kMillisecond
      // for the names and ratios here to hold.
      const double ms = r.GetAdjustedRealTime();  // in the unit of the run: ms
      // Matches a part of the name, since the library can append settings to it.
      if (r.benchmark_name().find("SessionChecksum") != std::string::npos) g_checksum_ms = ms;
      if (r.benchmark_name().find("CompactWireJson") != std::string::npos) g_compact_ms = ms;
      if (r.benchmark_name().find("FnvOnly") != std::string::npos) g_fnv_ms = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_SessionChecksum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactWireJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FnvOnly)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both baselines are divisors. If a filter drops either one, its time stays 0 and no ratios are
  // printed.
  if (g_compact_ms > 0 && g_fnv_ms > 0) {
    std::printf(
        "canonical text %zu bytes; checksum %.1f ms = %.2f x compact wire JSON, %.2f x FNV-1a alone\n",
        g_text_bytes, g_checksum_ms, g_checksum_ms / g_compact_ms, g_checksum_ms / g_fnv_ms);
  }
  benchmark::Shutdown();
  return 0;
}
