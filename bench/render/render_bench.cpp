// Offline render of a 16-track stereo session, 60 s at 48 kHz: plain mix with track gains,
// pans and clip fades. Subject: the engine's offline render. Baseline: ecasound mixing the
// same WAV files (made by sox at start) with the same gains, pans and fades, to the null
// device, in the same run. Prints the real-time factors, their ratio, and the peak memory
// against sources + result + 64 MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "asset_residency.hpp"
#include "render_offline.hpp"
#include "sources.hpp"

namespace {

namespace teh = tarvik_engine_host;
using teh::payload::Payload;

// Both mixes are built from this count. The pan formula divides by kTracks - 1, so it must stay at
// 2 or more.
constexpr int kTracks = 16;
constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 60.0;
// Frames per channel: 60.0 * 48000 = 2,880,000. The engine request, the clip length and the result
// size in the summary all use it.
constexpr std::uint64_t kFrames = static_cast<std::uint64_t>(kSeconds * kRate);
constexpr double kFadeIn = 1.0;   // s
constexpr double kFadeOut = 2.0;  // s

// Linear gain, from 0.30 on track 0 to 0.90 on track 15. Both the engine session and the ecasound
// command take it from here, which keeps the two mixes equal.
double track_gain(int i) { return 0.3 + 0.04 * i; }
// Runs from -0.9 to 0.9 in steps of 0.12. Because 1.8 * i comes first, the division is done in
// double rather than in integers.
double track_pan(int i) { return -0.9 + 1.8 * i / (kTracks - 1); }

std::size_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, hence the factor. It is a high-water mark for the whole life
  // of the process and does not fall when memory is freed.
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

std::size_t current_rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The first two fields of statm are the total size and the resident size, both in pages. Only
  // the second is used.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Reads a 32-bit float stereo WAV as written by sox into two planes.
std::vector<std::vector<float>> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Skips the 12-byte RIFF/WAVE header, so that the walk starts on the first chunk.
  std::size_t at = 12;
  // A chunk starts with a 4-byte tag and a 4-byte size. The loop ends once fewer than those 8
  // bytes remain.
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // One stereo frame is two 4-byte floats, so a data chunk of 23,040,000 bytes gives 2,880,000
      // frames.
      const std::size_t frames = size / 8;
      std::vector<std::vector<float>> planes(2, std::vector<float>(frames));
      const char* data = bytes.data() + at + 8;
      for (std::size_t k = 0; k < frames; ++k) {
        // Samples are interleaved left, right: the left one sits at byte 8 * k and the right one 4
        // bytes later. memcpy avoids any alignment demand on the byte buffer.
        std::memcpy(&planes[0][k], data + 8 * k, 4);
        std::memcpy(&planes[1][k], data + 8 * k + 4, 4);
      }
      return planes;
    }
    // RIFF chunks are padded to an even length that the size field leaves out: a chunk of size 5
    // moves the position by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data chunk in " + path.string());
}

// Holds the inputs of both sides: WAV files on disk for ecasound, and the same samples decoded in
// the store for the engine. The store and the session must outlive each render.
struct Fixture {
  std::filesystem::path dir;
  teh::sources::SourceStore store = teh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  teh::asset_residency::AssetResidencyStore assets =
      teh::asset_residency::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  Payload session;
  std::size_t source_bytes = 0;
  std::size_t rss_before_sources = 0;

  Fixture() {
    // The process id keeps the directories of runs at the same time apart.
    dir = std::filesystem::temp_directory_path() / ("tarvik-render-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Must be read before any source is decoded, so that the growth measured later includes the
    // sources, as the budget does.
    rss_before_sources = current_rss_bytes();
    teh::payload::Array tracks;
    teh::payload::Array clips;
    for (int i = 0; i < kTracks; ++i) {
      const auto wav = dir / ("t" + std::to_string(i) + ".wav");
      // The literal 60 and 48000 have to agree with kSeconds and kRate. The frequencies differ per
      // track: track 0 uses 110 and 170 Hz, track 15 uses 665 and 515 Hz.
      const std::string cmd = "sox -q -n -r 48000 -c 2 -b 32 -e floating-point " + wav.string() + " synth 60 sine " +
                              std::to_string(110 + 37 * i) + " sine " + std::to_string(170 + 23 * i) +
                              " vol 0.5";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox failed");
      auto planes = read_wav(wav);
      std::vector<teh::media_decode::Plane> shared;
      for (auto& p : planes) {
        // Counted before the move below, which leaves p without its samples.
        source_bytes += p.size() * sizeof(float);
        shared.push_back(std::make_shared<const std::vector<float>>(std::move(p)));
      }
      const std::string id = "s" + std::to_string(i);
      if (!store.register_planes(id, std::move(shared), kRate)) throw std::runtime_error("register failed");
      const std::string track = "t" + std::to_string(i);
      tracks.push_back(Payload::object(
          {{"id", track}, {"kind", "audio"}, {"gain", track_gain(i)}, {"pan", track_pan(i)}}));
      // Each clip starts at frame 0 and fills the whole render. Fades are given in frames here,
      // 48,000 in and 96,000 out, while the ecasound envelope takes seconds.
      clips.push_back(Payload::object({{"trackId", track},
                                       {"sourceId", id},
                                       {"startFrame", 0.0},
                                       {"frameCount", static_cast<double>(kFrames)},
                                       {"fadeInFrames", kFadeIn * kRate},
                                       {"fadeOutFrames", kFadeOut * kRate}}));
    }
    session = Payload::object({{"tracks", Payload(std::move(tracks))}, {"clips", Payload(std::move(clips))}});
  }
  // ecasound reads the WAV files on every iteration, so the directory has to stay until the
  // benchmarks are over.
  ~Fixture() { std::filesystem::remove_all(dir); }

  teh::render_request::RenderRequest request() const {
    teh::render_request::RenderRequest r;
    r.render_id = "bench";
    r.state = session;
    r.frame_count = kFrames;
    r.sample_rate = kRate;
    return r;
  }

  // The same mix in ecasound: per file a chain with amplification (percent), a
  // left/right pan (0 = left, 100 = right) and a linear envelope on the amplifier.
  std::string ecasound_command() const {
    std::ostringstream cmd;
    // Sum mode adds the chains at full level instead of averaging them, which would scale the mix
    // by the number of chains.
    cmd << "ecasound -q -z:mixmode,sum -f:f32_le,2,48000";
    for (int i = 0; i < kTracks; ++i) {
      // Maps -1..1 onto 0..100: the outermost pans -0.9 and 0.9 become 5 and 95.
      const double pan_percent = (track_pan(i) + 1.0) * 50.0;
      const std::string gain = std::to_string(track_gain(i) * 100.0);
      std::string file = "t";
      file += std::to_string(i);
      file += ".wav";
      // Chain numbers start at 1. The envelope drives the first amplifier parameter between 0 and
      // the gain through four time,value points: 0,0 then 1,1 then 58,1 and 60,0. That gives the
      // one-second fade in and the two-second fade out.
      cmd << " -a:" << (i + 1) << " -i:" << (dir / file).string()
          << " -ea:" << gain << " -klg:1,0," << gain << ",4,0,0," << std::to_string(kFadeIn) << ",1,"
          << std::to_string(kSeconds - kFadeOut) << ",1," << std::to_string(kSeconds) << ",0 -epp:"
          << std::to_string(pan_percent);
    }
    cmd << " -a:all -o:null > /dev/null 2>&1";
    return cmd.str();
  }
};

Fixture& fixture() {
  // Built on the first call and then shared by both benchmarks and the summary. Each benchmark
  // calls it before its loop, so making and decoding the WAV files is not timed.
  static Fixture f;
  return f;
}

// Fastest iteration of each side, in seconds. Zero means not measured yet, which the minimum
// updates and main both test for.
double g_engine_seconds = 0.0;
double g_ecasound_seconds = 0.0;
double g_engine_cpu = 0.0;
double g_ecasound_cpu = 0.0;

// CPU seconds of the calling thread.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds (user + system) of the finished child processes.
double children_cpu_seconds() {
  // Covers only children that have been waited for. std::system waits, so a difference taken
  // around it holds that command's time, without the earlier sox runs.
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& v) { return static_cast<double>(v.tv_sec) + 1e-6 * static_cast<double>(v.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
std::size_t g_peak_render_bytes = 0;

void BM_OfflineRender(benchmark::State& state) {
  Fixture& f = fixture();
  const auto request = f.request();
  for (auto _ : state) {
    // Created anew for each iteration, before the clock starts, so its set-up is left out of the
    // render time.
    auto resources = teh::render_offline::RenderResources::create(&f.store, &f.assets, {});
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    auto result = teh::render_offline::render(request, resources);
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_engine_cpu = g_engine_cpu == 0.0 ? cpu : std::min(g_engine_cpu, cpu);
    if (!result) {
      state.SkipWithError(result.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
    // UseManualTime makes the library report this value, so each completed iteration has to set
    // it.
    state.SetIterationTime(seconds);
    g_engine_seconds = g_engine_seconds == 0.0 ? seconds : std::min(g_engine_seconds, seconds);
  }
  // Peak now less the resident size before the sources: decoded sources, render working memory and
  // result together. ecasound runs as a child and does not count in it.
  g_peak_render_bytes = peak_rss_bytes() - f.rss_before_sources;
  state.counters["realtime_x"] = kSeconds / g_engine_seconds;
}

void BM_EcasoundMix(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string cmd = f.ecasound_command();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = children_cpu_seconds();
    // The time includes starting the shell and ecasound and reading the WAV files, since the whole
    // command is measured.
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ecasound failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = children_cpu_seconds() - cpu_start;
    g_ecasound_cpu = g_ecasound_cpu == 0.0 ? cpu : std::min(g_ecasound_cpu, cpu);
    state.SetIterationTime(seconds);
    g_ecasound_seconds = g_ecasound_seconds == 0.0 ? seconds : std::min(g_ecasound_seconds, seconds);
  }
  state.counters["realtime_x"] = kSeconds / g_ecasound_seconds;
}

BENCHMARK(BM_OfflineRender)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_EcasoundMix)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both times are needed for the ratios. If a filter leaves one benchmark out, its time stays 0
  // and the summary is skipped.
  if (g_engine_seconds > 0 && g_ecasound_seconds > 0) {
    const Fixture& f = fixture();
    const std::size_t result_bytes = 2 * kFrames * sizeof(float);
    // With full-length sources this is about 351.6 MiB of planes + 22.0 MiB of result + 64 MiB =
    // 437.5 MiB.
    const std::size_t budget = f.source_bytes + result_bytes + (64u << 20);
    // Speed is the inverse of time, so the ratio puts the ecasound time on top: 10 s against 2 s
    // prints 5.00.
    std::printf("summary: engine %.1fx real time, ecasound %.1fx real time, engine/ecasound speed %.2f (target >= 5)\n",
                kSeconds / g_engine_seconds, kSeconds / g_ecasound_seconds, g_ecasound_seconds / g_engine_seconds);
    std::printf("cpu: engine %.3f s, ecasound %.3f s per render, engine/ecasound speed %.2f\n", g_engine_cpu,
                g_ecasound_cpu, g_ecasound_cpu / g_engine_cpu);
    std::printf("memory: peak growth %.1f MiB; sources %.1f MiB + result %.1f MiB + 64 MiB = %.1f MiB (%s)\n",
                g_peak_render_bytes / 1048576.0, f.source_bytes / 1048576.0, result_bytes / 1048576.0,
                budget / 1048576.0, g_peak_render_bytes <= budget ? "within" : "OVER");
  }
  return 0;
}
