// Wire frame codec against memcpy of the same bytes: encode and decode of frames that
// carry 1 MiB and 16 MiB of 32-bit floats, and decode rate of a small request frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wire.hpp"

namespace {

using tarvik_engine_host::payload::F32Array;
using tarvik_engine_host::payload::Payload;
using namespace tarvik_engine_host::wire;

WireFrame float_frame(std::size_t bytes) {
  F32Array samples(bytes / sizeof(float));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000) * 0.001f;
  // Split in two arrays (two channels) to cover padding and block planning.
  F32Array right(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
  samples.resize(samples.size() / 2);
  return WireFrame{3u,
                   Payload::object({{"kind", "call"},
                                    {"surface", "sources"},
                                    {"method", "register"},
                                    {"args", Payload::array({"src-1", 48000, Payload(std::move(samples)),
                                                             Payload(std::move(right))})}}),
                   WireStream::Engine, std::nullopt, WireFrameType::Req};
}

void BM_Memcpy(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EncodeFrame(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const WireFrame frame = float_frame(bytes);
  for (auto _ : state) {
    auto out = encode_frame(frame);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_DecodeFrame(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> message = encode_frame(float_frame(bytes));
  for (auto _ : state) {
    auto frame = decode_frame(message);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

const std::vector<std::uint8_t>& small_request() {
  static const std::vector<std::uint8_t> message =
      encode_frame(WireFrame{12u,
                             Payload::object({{"kind", "call"},
                                              {"surface", "transport"},
                                              {"method", "locate"},
                                              {"args", Payload::array({12.5})}}),
                             WireStream::Engine, std::nullopt, WireFrameType::Req});
  return message;
}

void BM_DecodeSmallRequest(benchmark::State& state) {
  const auto& message = small_request();
  for (auto _ : state) {
    auto frame = decode_frame(message);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(message.size());
}

void BM_EncodeSmallRequest(benchmark::State& state) {
  const auto frame = decode_frame(small_request()).value();
  for (auto _ : state) {
    auto out = encode_frame(frame);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// A session-like document of about 1 MB: clips with a few members and MIDI notes.
const std::string& document() {
  static const std::string text = [] {
    std::string t = R"({"revision":17,"tempo":{"bpm":120.5},"clips":[)";
    for (int i = 0; i < 3000; ++i) {
      if (i != 0) t += ',';
      t += R"({"id":"clip-)" + std::to_string(i) + R"(","track":"t)" + std::to_string(i % 16) +
           R"(","start":)" + std::to_string(i * 0.25) + R"(,"gain":0.8,"muted":false,"notes":[)";
      for (int n = 0; n < 8; ++n) {
        if (n != 0) t += ',';
        t += R"({"pitch":)" + std::to_string(48 + n) + R"(,"velocity":0.75,"start":)" +
             std::to_string(n * 0.5) + "}";
      }
      t += "]}";
    }
    return t + "]}";
  }();
  return text;
}

void BM_ParseDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto json = parse_json(document());
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_NlohmannParseDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto json = Json::parse(document());
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

constexpr std::int64_t kMiB = 1 << 20;
BENCHMARK(BM_Memcpy)->Arg(kMiB)->Arg(16 * kMiB);
BENCHMARK(BM_EncodeFrame)->Arg(kMiB)->Arg(16 * kMiB);
BENCHMARK(BM_DecodeFrame)->Arg(kMiB)->Arg(16 * kMiB);
BENCHMARK(BM_DecodeSmallRequest);
BENCHMARK(BM_EncodeSmallRequest);
BENCHMARK(BM_ParseDocument);
BENCHMARK(BM_NlohmannParseDocument);

// Keeps each run's time per iteration so the summary can print ratios to memcpy.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    std::printf("\nsummary (throughput relative to memcpy of the same bytes; target >= 0.5):\n");
    for (const char* size : {"1048576", "16777216"}) {
      const double base = at(std::string("BM_Memcpy/") + size);
      for (const char* subject : {"BM_EncodeFrame/", "BM_DecodeFrame/"}) {
        const double t = at(std::string(subject) + size);
        if (base > 0 && t > 0) std::printf("  %-24s %s bytes: %.2f x memcpy\n", subject, size, base / t);
      }
    }
    const double small = at("BM_DecodeSmallRequest");
    if (small > 0)
      std::printf("  small request decode: %.0f frames/s on one core (target >= 1000000)\n", 1.0 / small);
    const double ours = at("BM_ParseDocument"), theirs = at("BM_NlohmannParseDocument");
    if (ours > 0 && theirs > 0) {
      std::printf("  document read (%zu bytes): %.2f x the speed of nlohmann's parser\n", document().size(),
                  theirs / ours);
    }
  }

 private:
  double at(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
