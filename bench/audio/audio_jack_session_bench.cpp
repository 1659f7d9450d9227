// An audio connection's render on a JACK server with the dummy driver (48 kHz, 128-frame
// periods, started and stopped here by its pid): a 16-track stereo session of clips with
// gains, pans and fades plays through the duplex unit for TARVIK_BENCH_SECONDS seconds
// (60 by default) with the transport pump draining into the outgoing queue. Reported:
// the device callback's cost per block as a share of the 128-frame budget (p50, p99,
// max), beside the same blocks rendered offline in this run (p50, p99, and p99 as a
// ratio to the offline p50), the same blocks rendered offline one per period ("spaced":
// what cold caches between blocks cost on this machine), the refused blocks and the
// dropped events.
// Targets: p99 <= 25 % of the budget and <= 1.5 x the offline block; 0 refused blocks;
// 0 dropped events. The server runs with real-time scheduling (jackd -R) where the
// machine allows it (TARVIK_BENCH_JACK_REALTIME=0 asks for --no-realtime, the side-by-side
// figure); "rt_server" says whether the server came up real-time and "rt_callback" the
// scheduling priority the process callback ran with (0: none).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_devices.hpp"
#include "audio_wiring.hpp"
#include "capture_stream.hpp"
#include "driven.hpp"
#include "duplex_audio.hpp"
#include "duplex_render.hpp"
#include "instrument_mount.hpp"
#include "mix_graph.hpp"
#include "program_installer.hpp"
#include "pump.hpp"
#include "render_block.hpp"
#include "sim_control.hpp"
#include "sources.hpp"

extern char** environ;

namespace {

namespace eh = tarvik_engine_host;
namespace cad = tarvik_coreaudio_duplex;
using eh::payload::Payload;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 128;
constexpr double kBudgetNs = 1e9 * kFrames / kRate;

// The duplex render object with each block's cost recorded into preallocated room.
class TimedCallback final : public cad::DuplexCallback {
 public:
  TimedCallback(std::unique_ptr<cad::DuplexCallback> inner, std::size_t capacity)
      : inner_(std::move(inner)), costs_(capacity, 0.0) {}
  void process(cad::CaptureView capture, std::span<float> output, cad::BlockTiming timing) noexcept override {
    if (calls_++ == kSettledCall) {
      // Once, after the start: the scheduling the server's process thread runs this
      // callback with.
      int policy = SCHED_OTHER;
      sched_param param{};
      if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy != SCHED_OTHER)
        priority_.store(param.sched_priority, std::memory_order_relaxed);
    }
    const auto start = Clock::now();
    inner_->process(capture, output, timing);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    const std::size_t at = count_.load(std::memory_order_relaxed);
    if (at < costs_.size()) {
      costs_[at] = ns;
      count_.store(at + 1, std::memory_order_release);
    }
  }
  void reconfigure(std::uint32_t rate, std::uint16_t channels) override { inner_->reconfigure(rate, channels); }
  int priority() const { return priority_.load(std::memory_order_relaxed); }
  std::vector<double> costs() const {
    return {costs_.begin(), costs_.begin() + static_cast<std::ptrdiff_t>(count_.load(std::memory_order_acquire))};
  }

 private:
  std::unique_ptr<cad::DuplexCallback> inner_;
  std::vector<double> costs_;
  std::atomic<std::size_t> count_{0};
  static constexpr std::size_t kSettledCall = 64;
  std::size_t calls_ = 0;  // the callback's thread only
  std::atomic<int> priority_{0};
};

class StoreLookup final : public eh::effect_bus_order::SourceLookup {
 public:
  explicit StoreLookup(const eh::sources::SourceStore& store) : store_(store) {}
  const eh::effect_bus_order::ProgramSource* find(std::string_view id) const override {
    if (auto it = found_.find(id); it != found_.end()) return &it->second;
    auto provider = store_.provider(id);
    if (!provider || !provider->first) return nullptr;
    return &found_.emplace(std::string(id), eh::effect_bus_order::ProgramSource{provider->first, provider->second})
                .first->second;
  }

 private:
  const eh::sources::SourceStore& store_;
  mutable std::map<std::string, eh::effect_bus_order::ProgramSource, std::less<>> found_;
};

Payload obj(std::vector<std::pair<std::string, Payload>> members) {
  eh::payload::Object o;
  for (auto& [k, v] : members) o.push_back(eh::payload::Member{k, std::move(v)});
  return Payload(std::move(o));
}

// 16 stereo sources of 70 s noise and the session playing one clip of each.
void register_sources(eh::sources::SourceStore& store, std::size_t frames) {
  std::uint32_t state = 1;
  for (int t = 0; t < 16; ++t) {
    eh::payload::F32Array left(frames), right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      state = state * 1664525U + 1013904223U;
      left[i] = static_cast<float>(static_cast<double>(state >> 8) / 16777216.0 - 0.5);
      right[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i) * (t + 1)) * 0.4);
    }
    Payload pcm = obj({{"channels", Payload(eh::payload::Array{Payload(std::move(left)), Payload(std::move(right))})},
                       {"sampleRate", static_cast<double>(kRate)}});
    eh::payload::Array args{Payload("s" + std::to_string(t)), std::move(pcm)};
    (void)eh::sources::handle_request(store, "register", args);
  }
}

Payload session(std::size_t frames) {
  eh::payload::Array tracks, clips;
  for (int t = 0; t < 16; ++t) {
    const std::string id = "t" + std::to_string(t);
    tracks.push_back(obj({{"id", id}, {"kind", "audio"}, {"gain", 0.05 + 0.01 * t}, {"pan", -0.8 + 0.1 * t}}));
    clips.push_back(obj({{"trackId", id},
                         {"sourceId", "s" + std::to_string(t)},
                         {"startFrame", 37.0 * t},
                         {"frameCount", static_cast<double>(frames)},
                         {"fadeInFrames", 4800.0},
                         {"fadeOutFrames", 4800.0},
                         {"gainDb", -1.0 * t}}));
  }
  return obj({{"revision", 1.0}, {"tracks", Payload(std::move(tracks))}, {"clips", Payload(std::move(clips))}});
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// jackd -d dummy, stopped by its pid: real-time (-R) unless refused or not wanted, then
// --no-realtime.
struct Jackd {
  pid_t pid = 0;
  bool realtime = false;
  Jackd() {
    const std::string name = "tarvik-bench-" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    ::setenv("TARVIK_SIM_AUDIO_DRIVER", "jack", 1);
    const char* wanted = std::getenv("TARVIK_BENCH_JACK_REALTIME");
    if (wanted == nullptr || std::string_view(wanted) != "0") realtime = start(name, "-R");
    if (!realtime) start(name, "--no-realtime");
  }
  // Starts the server and waits up to 5 s for it to answer; false (and stopped) otherwise.
  bool start(const std::string& name, const char* scheduling) {
    std::vector<std::string> args = {"jackd", scheduling, "-n", name, "-d", "dummy", "-r", "48000", "-p", "128"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "jackd", &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; pid > 0 && i < 250; ++i) {
      auto devices = tarvik_platform::audio_devices::jack_host().devices();
      if (devices && !devices->empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = 0;
    }
  }
  ~Jackd() { stop(); }
};

void BM_JackSession(benchmark::State& st) {
  const char* env_seconds = std::getenv("TARVIK_BENCH_SECONDS");
  const double seconds = env_seconds != nullptr ? std::max(1.0, std::atof(env_seconds)) : 60.0;
  Jackd jackd;
  tarvik_platform::coreaudio_sim::configure_from_environment();
  if (auto error = tarvik_platform::coreaudio_sim::configuration_error()) {
    st.SkipWithError(error->c_str());
    return;
  }
  const std::size_t clip_frames = static_cast<std::size_t>((seconds + 10.0) * kRate);
  eh::sources::SourceStore store = eh::sources::SourceStore::with_audio_cache_root(std::nullopt);
  register_sources(store, clip_frames);
  const Payload document = session(clip_frames);

  for (auto _ : st) {
    auto probed = eh::duplex_audio::probe(std::nullopt);
    if (!probed) {
      st.SkipWithError(probed.error().text().c_str());
      return;
    }
    auto wired = *eh::audio_wiring::wire_render(probed->sample_rate, probed->render_channels, false, std::nullopt,
                                                *eh::instrument_mount::silent_mounter());
    wired.state.monitor = eh::monitor::MonitorBlock(eh::duplex_render::kMonitorSamples);
    auto [capture, pending] = eh::capture_stream::attach(wired.share, 1 << 20);
    eh::program_slot::ProgramInstaller installer(wired.slot, probed->sample_rate);
    installer.set_render_share(wired.share);
    const StoreLookup lookup(store);
    const eh::mix_graph::NoLiveValues overlay;
    (void)installer.install_with_graph(document, lookup, overlay, {}, false);

    auto latency = std::make_shared<eh::duplex_render::LatencyCell>(0);
    auto render = std::make_unique<eh::duplex_render::DuplexRender>(
        std::move(wired.state), std::vector<float>(std::size_t{probed->render_channels} * 2048, 0.0F), std::nullopt,
        nullptr, wired.share, std::move(capture), latency);
    auto timed = std::make_unique<TimedCallback>(std::move(render), static_cast<std::size_t>(seconds * 400.0) + 1000);
    TimedCallback* costs = timed.get();
    const auto clock = std::make_shared<const eh::clock::MonotonicClock>();
    auto pump = eh::pump::TransportPump::spawn_with_meter(std::make_shared<eh::driven::DrivenTick>(wired.tick),
                                                          wired.share, clock, wired.timeline->outbound,
                                                          installer.meter_ids());
    std::thread drain([queue = wired.timeline->outbound] {
      while (!queue->take_blocking().empty()) {
      }
    });
    eh::driven::DrivenTimeline timeline(wired.timeline);
    (void)timeline.play(*clock);
    auto handle = eh::duplex_audio::open_callback(std::move(*probed), std::move(timed), latency);
    if (!handle) {
      st.SkipWithError(handle.error().refusal.text().c_str());
      wired.timeline->outbound->close();
      drain.join();
      return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint64_t refused = handle->stream.faults();
    (void)std::move(handle->stream).close();
    if (pump) pump->stop();
    wired.timeline->outbound->close();
    drain.join();
    const std::vector<double> device = costs->costs();

    // The same number of blocks of the same program, rendered offline.
    auto offline_share = eh::render_share::RenderShare::make(kRate, 2);
    offline_share->set_playing(true);
    auto offline = eh::render::RenderState::seeded(wired.slot, false, kRate);
    std::vector<float> buffer(kFrames * 2);
    std::vector<double> offline_costs;
    offline_costs.reserve(device.size());
    for (std::size_t b = 0; b < device.size(); ++b) {
      const auto start = Clock::now();
      eh::render::render_block_at_latency_frames(*offline_share, offline, buffer, buffer.size(), 0);
      offline_costs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      benchmark::DoNotOptimize(buffer.data());
    }

    // The same blocks again, one per period as the device calls them (the thread sleeps
    // to each period's deadline in between): what the caches and the machine's load alone
    // make of a block that is not rendered back to back.
    std::vector<double> spaced_costs;
    spaced_costs.reserve(device.size());
    auto offline_spaced = eh::render::RenderState::seeded(wired.slot, false, kRate);
    auto next = Clock::now();
    for (std::size_t b = 0; b < device.size(); ++b) {
      next += std::chrono::nanoseconds(static_cast<std::int64_t>(kBudgetNs));
      std::this_thread::sleep_until(next);
      const auto start = Clock::now();
      eh::render::render_block_at_latency_frames(*offline_share, offline_spaced, buffer, buffer.size(), 0);
      spaced_costs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      benchmark::DoNotOptimize(buffer.data());
    }

    const double p99 = percentile(device, 0.99);
    const double offline_p50 = percentile(offline_costs, 0.5);
    st.counters["blocks"] = static_cast<double>(device.size());
    st.counters["p50_budget_pct"] = 100.0 * percentile(device, 0.5) / kBudgetNs;
    st.counters["p99_budget_pct"] = 100.0 * p99 / kBudgetNs;
    st.counters["max_budget_pct"] = 100.0 * percentile(device, 1.0) / kBudgetNs;
    st.counters["offline_p50_budget_pct"] = 100.0 * offline_p50 / kBudgetNs;
    st.counters["offline_p99_budget_pct"] = 100.0 * percentile(offline_costs, 0.99) / kBudgetNs;
    st.counters["p99_over_offline_p50"] = offline_p50 > 0.0 ? p99 / offline_p50 : 0.0;
    st.counters["spaced_p50_budget_pct"] = 100.0 * percentile(spaced_costs, 0.5) / kBudgetNs;
    st.counters["spaced_p99_budget_pct"] = 100.0 * percentile(spaced_costs, 0.99) / kBudgetNs;
    st.counters["refused_blocks"] = static_cast<double>(refused);
    st.counters["rt_server"] = jackd.realtime ? 1.0 : 0.0;
    st.counters["rt_callback"] = static_cast<double>(costs->priority());
    st.counters["dropped_events"] = static_cast<double>(wired.timeline->outbound->dropped());
  }
}
BENCHMARK(BM_JackSession)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
