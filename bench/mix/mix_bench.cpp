// One 128-frame block at 48 kHz: 16 stereo clips with gains, pans, fades and one loop
// mixed through the clip lane, plus the track meters (a tap per clip) and the master
// meter, against a plain loop that only sums the same source samples into the same
// buffer, measured in the same run. Prints the ratios and the share of the block's
// real-time budget (128 / 48,000 s = 2.667 ms).
#include <benchmark/benchmark.h>

#include "support/summary_reporter.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "clip_lane.hpp"
#include "mix_routes.hpp"
#include "track_meters.hpp"

namespace {

using namespace tarvik_engine_host;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 128;
constexpr std::size_t kClips = 16;
constexpr std::uint64_t kPosition = 96000;  // block start on the timeline
constexpr std::size_t kSourceFrames = 4 * kRate;

// Stands in for the render share: keeps the snapshot.
struct Sink final : track_meters::TrackMeterSink {
  track_meters::TrackMeterSnapshot last;
  std::uint64_t track_meter_ack() const noexcept override { return 0; }
  void publish_track_meters(const track_meters::TrackMeterSnapshot& s) noexcept override { last = s; }
};

struct Fixture {
  std::vector<std::vector<float>> left, right;
  clip_lane::ClipLane lane;
  track_meters::TrackMeters meters{kRate, meter_ballistics::MeterSettings{}};
  Sink share;
  std::vector<float> out = std::vector<float>(kBlock * 2, 0.0f);
  // Where each clip's block reads in its source (for the plain sum).
  std::vector<std::uint64_t> reads;

  Fixture() {
    std::vector<placed_clip::PlacedClip> clips;
    for (std::size_t c = 0; c < kClips; ++c) {
      std::vector<float> l(kSourceFrames), r(kSourceFrames);
      for (std::size_t i = 0; i < kSourceFrames; ++i) {
        l[i] = 0.1f * static_cast<float>(std::sin(0.001 * static_cast<double>(i * (c + 1))));
        r[i] = 0.1f * static_cast<float>(std::cos(0.0013 * static_cast<double>(i * (c + 1))));
      }
      placed_clip::PlacedClip clip;
      std::vector<source_window::Plane> planes{std::make_shared<const std::vector<float>>(l),
                                               std::make_shared<const std::vector<float>>(r)};
      clip.source = std::make_shared<const source_window::ResidentSource>(std::move(planes));
      left.push_back(std::move(l));
      right.push_back(std::move(r));
      // Staggered starts: the first clips are still fading in during the block.
      clip.start_frame = kPosition - 40 * c;
      clip.frame_count = 2 * kRate;
      clip.source_offset_frames = 1000;
      clip.gain = std::pow(10.0, -static_cast<double>(c) / 20.0);
      clip.fade_in_frames = 256;
      clip.fade_out_frames = 4800;
      clip.route = mix_routes::stage_matrix(0.8, -1.0 + 2.0 * static_cast<double>(c) / kClips, false);
      if (c == 5) {
        clip.loop_duration_frames = 333;  // the loop wraps inside the block
        clip.loop_phase_frames = 100;
      }
      clip.track_meter_taps.push_back({static_cast<std::uint16_t>(c), clip.route});
      const std::uint64_t elapsed = kPosition - clip.start_frame;
      reads.push_back(clip.source_offset_frames + elapsed);
      clips.push_back(std::move(clip));
    }
    lane = clip_lane::ClipLane(std::move(clips));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PlainSum(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::fill(f.out.begin(), f.out.end(), 0.0f);
    for (std::size_t c = 0; c < kClips; ++c) {
      const float* l = f.left[c].data() + f.reads[c];
      const float* r = f.right[c].data() + f.reads[c];
      for (std::size_t i = 0; i < kBlock; ++i) {
        f.out[2 * i] += l[i];
        f.out[2 * i + 1] += r[i];
      }
    }
    benchmark::DoNotOptimize(f.out.data());
    benchmark::ClobberMemory();
  }
}

void BM_MixLane(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::fill(f.out.begin(), f.out.end(), 0.0f);
    f.lane.render_into(kPosition, 2, f.out, f.out.size());
    benchmark::DoNotOptimize(f.out.data());
    benchmark::ClobberMemory();
  }
}

void BM_MixBlockWithMeters(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::fill(f.out.begin(), f.out.end(), 0.0f);
    f.lane.render_into(kPosition, 2, f.out, f.out.size());
    f.meters.fold_program_chunk(f.lane, kPosition, kBlock);
    f.meters.measure_aligned(f.share, 1, f.out, f.out.size(), 2, kBlock);
    benchmark::DoNotOptimize(f.out.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_PlainSum);
BENCHMARK(BM_MixLane);
BENCHMARK(BM_MixBlockWithMeters);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarvik_bench::SummaryReporter reporter(tarvik_bench::Clock::Real);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain = reporter.ns["BM_PlainSum"];
  const double lane = reporter.ns["BM_MixLane"];
  const double full = reporter.ns["BM_MixBlockWithMeters"];
  const double budget_ns = 1e9 * static_cast<double>(kBlock) / kRate;
  std::printf("\nsummary (128-frame block, 16 stereo clips, 48 kHz)\n");
  std::printf("  plain sum:                 %8.1f ns\n", plain);
  std::printf("  clip lane mix:             %8.1f ns  = %.2f x plain sum\n", lane, lane / plain);
  std::printf("  mix + track/master meters: %8.1f ns  = %.2f x plain sum\n", full, full / plain);
  std::printf("  real-time budget share:    mix %.3f %%, mix + meters %.3f %% of %.3f ms\n",
              100.0 * lane / budget_ns, 100.0 * full / budget_ns, budget_ns / 1e6);
  benchmark::Shutdown();
  return 0;
}
