// Capture and monitoring costs, each paired with a baseline in the same run:
//  - CaptureCallback::process_frames for one 128-frame, 8-channel block (anchor check,
//    counters, one copy into the ring) against a plain memcpy of the block, and its share
//    of the block's real-time budget (128 / 48,000 s = 2.667 ms);
//  - MonitorBlock::fold_taps with 16 stereo taps over 128 frames against a plain loop
//    adding the same input 16 times, and its budget share;
//  - capture ring throughput (push one block, read it back) against JACK's
//    jack_ringbuffer doing the same (ratio = JACK time / ours; at least 1.0 wanted);
//  - Drainer::drain of 8 input channels into 4 recording tracks (stereo, input1, input2,
//    stereo) as a multiple of real time (at least 200 wanted).
#include <benchmark/benchmark.h>

#include "support/summary_reporter.hpp"
#include <jack/ringbuffer.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture_callback.hpp"
#include "capture_writer.hpp"
#include "monitor.hpp"

namespace {

using namespace tarvik_engine_host;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 128;
constexpr std::size_t kInputs = 8;
constexpr std::size_t kBlockSamples = kBlock * kInputs;
constexpr std::size_t kRingSamples = 192'000;

std::vector<float> signal(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5F * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  return v;
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<float> in = signal(kBlockSamples);
  std::vector<float> out(kBlockSamples);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kBlockSamples * sizeof(float));
    benchmark::ClobberMemory();
  }
}

void BM_ProcessFrames(benchmark::State& state) {
  auto share = std::make_shared<render_share::RenderShare>(kRate, 2);
  auto signals = std::make_shared<capture::CaptureSignals>();
  auto ring = std::make_shared<capture_ring::CaptureRing>(kRingSamples);
  capture::CaptureCallback callback(share, signals, ring, kInputs);
  const std::vector<float> in = signal(kBlockSamples);
  for (auto _ : state) {
    callback.process_frames(in, kBlock);
    ring->skip(kBlockSamples);  // two atomic stores: keeps the ring from filling
  }
}

void BM_PlainTapLoop(benchmark::State& state) {
  const std::vector<float> in = signal(kBlock * 2);
  std::vector<float> out(kBlock * 2, 0.0F);
  for (auto _ : state) {
    for (int t = 0; t < 16; ++t) {
      for (std::size_t i = 0; i < kBlock * 2; ++i) out[i] += in[i];
    }
    benchmark::ClobberMemory();
  }
}

void BM_FoldTaps(benchmark::State& state) {
  const std::vector<float> in = signal(kBlock * 2);
  monitor::MonitorBlock block(monitor::kMonitorBlockSamples);
  std::vector<mixer::MonitorTap> taps(16);
  for (std::size_t t = 0; t < taps.size(); ++t) {
    taps[t].left_channel = 0;
    taps[t].stereo = true;
    taps[t].right_channel = 1;
    taps[t].matrix = mix_matrix::MixMatrix{0.7F, 0.1F, 0.1F, 0.7F};
    taps[t].gain = 0.9F;
  }
  std::vector<float> out(kBlock * 2, 0.0F);
  for (auto _ : state) {
    block.fill(in, kBlock, 2);
    block.fold_taps(taps, 2, out, out.size(), false);
    benchmark::ClobberMemory();
  }
}

void BM_CaptureRing(benchmark::State& state) {
  capture_ring::CaptureRing ring(kRingSamples);
  const std::vector<float> in = signal(kBlockSamples);
  std::vector<float> out(kBlockSamples);
  for (auto _ : state) {
    ring.push(in);
    ring.read(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockSamples * sizeof(float)));
}

void BM_JackRingbuffer(benchmark::State& state) {
  jack_ringbuffer_t* rb = jack_ringbuffer_create(kRingSamples * sizeof(float));
  const std::vector<float> in = signal(kBlockSamples);
  std::vector<float> out(kBlockSamples);
  const std::size_t bytes = kBlockSamples * sizeof(float);
  for (auto _ : state) {
    if (jack_ringbuffer_write_space(rb) >= bytes) jack_ringbuffer_write(rb, reinterpret_cast<const char*>(in.data()), bytes);
    jack_ringbuffer_read(rb, reinterpret_cast<char*>(out.data()), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  jack_ringbuffer_free(rb);
}

// One drain of one 5 ms period of 8-channel input (240 frames) into 4 recording tracks.
constexpr std::size_t kPeriodFrames = kRate / 200;

void BM_Drain(benchmark::State& state) {
  capture::CaptureSignals signals;
  signals.input_channels.store(kInputs);
  capture_ring::CaptureRing ring(kRingSamples);
  capture_writer::Shared shared;
  const capture::ChannelMode modes[] = {capture::ChannelMode::Stereo, capture::ChannelMode::Input1,
                                        capture::ChannelMode::Input2, capture::ChannelMode::Stereo};
  int n = 0;
  for (const capture::ChannelMode mode : modes) {
    auto track = capture_writer::TrackState::fresh(capture::take_width(mode, kInputs), mode);
    track.take.emplace(track.width, kRate);
    track.recording = true;
    shared.tracks.emplace("track-" + std::to_string(n++), std::move(track));
  }
  capture_writer::Drainer drainer(signals);
  const std::vector<float> period = signal(kPeriodFrames * kInputs);
  std::size_t frames = 0;
  for (auto _ : state) {
    ring.push(period);
    drainer.drain(shared, signals, ring);
    frames += kPeriodFrames;
    if (frames > 10 * kRate) {  // keep the takes' memory bounded: start them afresh
      state.PauseTiming();
      for (auto& [id, track] : shared.tracks) track.take.emplace(track.width, kRate);
      frames = 0;
      state.ResumeTiming();
    }
  }
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_ProcessFrames);
BENCHMARK(BM_PlainTapLoop);
BENCHMARK(BM_FoldTaps);
BENCHMARK(BM_CaptureRing);
BENCHMARK(BM_JackRingbuffer);
BENCHMARK(BM_Drain);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter(tarvik_bench::Clock::Real);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double budget_ns = 1e9 * static_cast<double>(kBlock) / kRate;
  const double copy = reporter.ns["BM_Memcpy"];
  const double produce = reporter.ns["BM_ProcessFrames"];
  const double plain = reporter.ns["BM_PlainTapLoop"];
  const double fold = reporter.ns["BM_FoldTaps"];
  const double ours = reporter.ns["BM_CaptureRing"];
  const double jack = reporter.ns["BM_JackRingbuffer"];
  const double drain = reporter.ns["BM_Drain"];
  const double period_ns = 1e9 * static_cast<double>(kPeriodFrames) / kRate;
  std::printf("\nsummary (48 kHz, block budget %.3f ms)\n", budget_ns / 1e6);
  std::printf("  process_frames 128 x 8:  %8.1f ns = %.2f x memcpy, %.4f %% of the budget (target <= 0.5 %%)\n",
              produce, produce / copy, 100.0 * produce / budget_ns);
  std::printf("  fold_taps 16 taps x 128: %8.1f ns = %.2f x plain loop, %.4f %% of the budget (target <= 0.5 %%)\n",
              fold, fold / plain, 100.0 * fold / budget_ns);
  std::printf("  ring push+read 1024:     %8.1f ns, jack_ringbuffer %.1f ns: ratio %.2f (target >= 1.0)\n", ours,
              jack, jack / ours);
  std::printf("  drain 8 in -> 4 tracks:  %8.1f ns per 5 ms period = %.0f x real time (target >= 200)\n", drain,
              period_ns / drain);
  benchmark::Shutdown();
  return 0;
}
