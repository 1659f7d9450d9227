// The duplex unit in real time, each paired with a baseline in the same run:
//   1. Cycle lateness (wake-up behind the deadline) of the simulated timer driver, 128
//      frames at 48 kHz for 60 s (TARVIK_BENCH_SECONDS overrides), beside the lateness of
//      a JACK dummy server's cycles (jackd started here, stopped by its pid) running the
//      same unit for the same time: p50, p99 and max as a share of the 2.667 ms period
//      (target p99 <= 10%), cycles per second (375 +/- 5) and refused blocks (0).
//   2. The render trampoline with an empty callback against a baseline that only clears
//      the output buffer, as a share of the 128-frame block budget (target <= 1%).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "default_devices.hpp"
#include "duplex_callback.hpp"
#include "sim_control.hpp"

// Runs the trampoline benchmarks first, then the same duplex stream under the simulator's timer
// driver and under a private jackd, and prints the results together. The simulator's configuration
// is shared by the whole process and each phase replaces it, so the order in main matters.
// run_unit opens its stream on whichever driver was configured last, and run_jack wraps it with
// starting, waiting for and stopping the server. Results come back as RunFigures, where a phase
// that could not run carries a reason instead of numbers.
extern char** environ;

namespace {

using namespace tarvik_coreaudio_duplex;
namespace sim = tarvik_platform::coreaudio_sim;
using tarvik_platform::sim_audio::Driver;

// 128 / 48000 s is about 2,666,667 ns. Lateness in ns divided by this gives a share, so 266,667 ns
// late is 0.10, or 10%.
constexpr double kPeriodNs = 128.0 / 48000.0 * 1e9;

// Does the same work as the clear-only baseline, so the difference between the two benchmarks is
// the cost of the trampoline around it.
class Silent final : public DuplexCallback {
 public:
  void process(CaptureView, std::span<float> output, BlockTiming) noexcept override {
    std::memset(output.data(), 0, output.size_bytes());
  }
  void reconfigure(std::uint32_t, std::uint16_t) override {}
};

struct RunFigures {
  // Must stay first, with why second: failures are built as RunFigures{false, reason} by position.
  // The figures mean something only when this is true.
  bool ran = false;
  std::string why;
  double p50 = 0, p99 = 0, max = 0;  // share of the period
  double cycles_per_second = 0;
  std::uint64_t refused = 0;
};

// atof gives 0 for text that is not a number, so such a value, like anything below 1, becomes a 1
// s run.
double seconds_to_run() {
  const char* s = std::getenv("TARVIK_BENCH_SECONDS");
  return s != nullptr ? std::max(1.0, std::atof(s)) : 60.0;
}

// The caller must configure the simulator first. Each early return leaves ran false and fills in
// why; ran is set only after the last figure is computed.
RunFigures run_unit(double seconds) {
  RunFigures f;
  auto out = default_devices::default_output_device();
  // Two separate cases: the query itself failed, or it succeeded and found no default device.
  if (!out || !*out) {
    f.why = "no default device";
    return f;
  }
  auto stream = DuplexStream::open(DuplexDevice::plain((*out)->id), 128, std::make_unique<Silent>());
  if (!stream) {
    f.why = stream.error().error.text();
    return f;
  }
  // Read after the open so that the new unit is in the list. The rig's static unit is not disposed
  // before exit and may be listed too, hence the last entry is used.
  const auto units = sim::live_units();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t cycles = sim::unit_cycles(units.back());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto lateness = sim::cycle_lateness_ns(units.back());
  // Must be read before the close below, which consumes the stream by move.
  f.refused = stream->faults();
  (void)std::move(*stream).close();
  // An empty list would make size() - 1 wrap around in the quantile below and leave back() without
  // an element.
  if (lateness.empty()) {
    f.why = "no cycles";
    return f;
  }
  std::sort(lateness.begin(), lateness.end());
  // Truncates to the lower rank without interpolating: with 22,500 samples, q = 0.99 gives 0.99 *
  // 22,499 = 22,274.01, so index 22,274 of the sorted list.
  auto at = [&](double q) {
    return static_cast<double>(lateness[static_cast<std::size_t>(q * (lateness.size() - 1))]);
  };
  f.p50 = at(0.5) / kPeriodNs;
  f.p99 = at(0.99) / kPeriodNs;
  f.max = static_cast<double>(lateness.back()) / kPeriodNs;
  // Uses the measured time because a sleep can overrun: 22,500 cycles in 60.0 s give 375.
  f.cycles_per_second = static_cast<double>(cycles) / elapsed;
  f.ran = true;
  return f;
}

RunFigures run_jack(double seconds) {
  // The pid in the server name keeps this server apart from any other jackd on the machine.
  const std::string name = "tarvik-bench-" + std::to_string(::getpid());
  // Options before -d go to the server and those after the driver name go to the dummy driver.
  // Rate and period must match kPeriodNs.
  std::vector<std::string> args{"jackd", "--no-realtime", "-n", name, "-d", "dummy",
                                "-r",    "48000",         "-p", "128"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "jackd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. Leaving here is early enough that there is no
  // child to stop and the environment is still unchanged.
  if (spawned != 0) return RunFigures{false, "jackd could not be started"};
  ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  ::setenv("TARVIK_SIM_AUDIO_DRIVER", "jack", 1);
  // The server needs time before it accepts clients, so configuration is retried about every 100
  // ms until it succeeds or 10 s have passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim::configure_from_environment();
  } while (sim::configuration_error() && std::chrono::steady_clock::now() < deadline);
  // Both outcomes go on to the kill below, so the server is stopped even when the unit never ran.
  RunFigures f =
      sim::configuration_error() ? RunFigures{false, *sim::configuration_error()} : run_unit(seconds);
  ::kill(pid, SIGTERM);
  // Waiting reaps the child, which would otherwise stay a zombie until this process ends.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

// The trampoline over a unit of the simulated HAL that is initialised (not started):
// AudioUnitRender delivers silence, the callback clears the output.
struct TrampolineRig {
  // Switches the whole simulator to the manual driver, so it must run before main selects the
  // timer driver.
  TrampolineRig() {
    sim::configure(tarvik_platform::sim_audio::default_table(), Driver::Manual);
    const AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                      kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit);
    const UInt32 one = 1;
    const AudioObjectID device = sim::device_id("SimBuiltIn");
    // Element 1 is the input side of a HAL output unit and is off by default. It has to be enabled
    // before AudioUnitInitialize.
    AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &one, sizeof one);
    AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                         sizeof device);
    const UInt32 frames = 128;
    AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames,
                         sizeof frames);
    AudioUnitInitialize(unit);
    state.capture = CaptureList::make(128, 2);
    state.dispatch = DuplexDispatch::make(std::make_unique<Silent>());
    state.unit = unit;
    state.sample_rate = 48000;
    list.mNumberBuffers = 1;
    // 256 floats are 128 frames of 2 interleaved channels, 1024 bytes. The buffer list keeps this
    // raw pointer, so output must not be resized.
    list.mBuffers[0] = AudioBuffer{2, static_cast<UInt32>(output.size() * sizeof(float)), output.data()};
  }
  ~TrampolineRig() { AudioComponentInstanceDispose(unit); }
  AudioUnit unit = nullptr;
  CallbackState state;
  std::vector<float> output = std::vector<float>(256, 0.0f);
  AudioBufferList list{};
  AudioTimeStamp ts{};
};

// Built on the first call and shared, so both benchmarks write to the same memory.
TrampolineRig& rig() {
  static TrampolineRig r;
  return r;
}

void BM_Trampoline(benchmark::State& st) {
  auto& r = rig();
  for (auto _ : st) {
    // Reset for each call, since the trampoline receives the flags by pointer and could change
    // them.
    AudioUnitRenderActionFlags flags = 0;
    render_trampoline(&r.state, &flags, &r.ts, 0, 128, &r.list);
    benchmark::DoNotOptimize(r.output.data());
    benchmark::ClobberMemory();
  }
}

void BM_ClearOutputBaseline(benchmark::State& st) {
  auto& r = rig();
  for (auto _ : st) {
    std::memset(r.output.data(), 0, r.output.size() * sizeof(float));
    benchmark::DoNotOptimize(r.output.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_Trampoline);
BENCHMARK(BM_ClearOutputBaseline);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The names are the keys main looks up. Times are in the benchmark's own unit, which is ns
    // unless it sets another.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // ns per iteration
};

void print_run(const char* what, const RunFigures& f) {
  if (!f.ran) {
    std::printf("%-18s not run: %s\n", what, f.why.c_str());
    return;
  }
  std::printf(
      "%-18s lateness p50 %6.2f%%  p99 %6.2f%%  max %7.2f%% of the period; %.2f cycles/s; %llu refused\n",
      what, 100 * f.p50, 100 * f.p99, 100 * f.max, f.cycles_per_second,
      static_cast<unsigned long long>(f.refused));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark left out by a command-line filter reads as 0 here, because operator[] inserts a
  // zero; the ratio below guards its divisor for that reason.
  const double trampoline = reporter.times["BM_Trampoline"];
  const double baseline = reporter.times["BM_ClearOutputBaseline"];

  const double seconds = seconds_to_run();
  std::printf("\nRunning each driver for %.0f s (128 frames at 48 kHz, period %.3f ms)...\n", seconds,
              kPeriodNs / 1e6);
  // Has to follow the benchmarks, whose rig selects the manual driver.
  sim::configure(tarvik_platform::sim_audio::default_table(), Driver::Timer);
  const RunFigures timer = run_unit(seconds);
  // Comes last because it leaves its environment variables and the JACK driver configured.
  const RunFigures jack = run_jack(seconds);

  std::printf("\nSummary (same run):\n");
  std::printf(
      "trampoline, empty callback: %.1f ns per block = %.4f%% of the block budget (target <= 1%%); "
      "%.2f x the clear-only baseline (%.1f ns)\n",
      trampoline, 100 * trampoline / kPeriodNs, trampoline / std::max(baseline, 1e-9), baseline);
  print_run("timer driver:", timer);
  print_run("JACK dummy driver:", jack);
  if (timer.ran && jack.ran) {
    std::printf("timer p99 / JACK p99: %.2f (target p99 <= 10%% of the period)\n",
                timer.p99 / std::max(jack.p99, 1e-12));
  }
  benchmark::Shutdown();
  return 0;
}
