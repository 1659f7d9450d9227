// An audio connection's duplex render object and rebuilds, each paired with a baseline
// in the same run:
//   1. `DuplexRender::process` rendering the tone into a unit 6 wide with 2 render
//      channels (the sub-block path through the scratch) against the same render into a
//      unit exactly 2 wide (direct), n = 128 and 4,096 frames: the wide path as a ratio
//      to the direct one (target <= 1.3), each as a share of the block budget (n / 48 kHz).
//   2. A rebuild's silent gap: "devices.selectOutput" moving between the built-in device
//      and a 44.1 kHz output and back on the simulated platform (manual driver), with and
//      without an instrument bank (the bank's instances are the silent stand-ins until the
//      synthesiser is mounted), in 128-frame periods at 48 kHz.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio_wiring.hpp"
#include "capture_stream.hpp"
#include "diag.hpp"
#include "duplex_audio.hpp"
#include "duplex_rebuild.hpp"
#include "duplex_render.hpp"
#include "instrument_mount.hpp"
#include "sim_control.hpp"

namespace {

namespace eh = tarvik_engine_host;
namespace cad = tarvik_coreaudio_duplex;
namespace sim = tarvik_platform::coreaudio_sim;
namespace table = tarvik_platform::sim_audio;

struct Rig {
  explicit Rig(std::size_t unit_channels, std::size_t frames) : u(unit_channels), n(frames) {
    auto wired = *eh::audio_wiring::wire_render(48000, 2, true, std::nullopt, *eh::instrument_mount::silent_mounter());
    wired.state.monitor = eh::monitor::MonitorBlock(eh::duplex_render::kMonitorSamples);
    wired.share->set_playing(true);
    auto [callback, pending] = eh::capture_stream::attach(wired.share, 1 << 20);
    ring = pending.ring;
    render.emplace(std::move(wired.state), std::vector<float>(2 * 2048, 0.0F), std::nullopt, nullptr, wired.share,
                   std::move(callback), std::make_shared<eh::duplex_render::LatencyCell>(176));
    captured.assign(n * 2, 0.1F);
    output.assign(n * u, 0.0F);
  }
  void block() {
    render->process({captured, 2}, output, cad::BlockTiming{0, 0, 48000, static_cast<std::uint32_t>(n)});
    ring->skip(ring->read_available());
  }
  std::size_t u, n;
  std::shared_ptr<eh::capture_ring::CaptureRing> ring;
  std::optional<eh::duplex_render::DuplexRender> render;
  std::vector<float> captured, output;
};

void BM_ProcessDirect(benchmark::State& st) {
  Rig rig(2, static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    rig.block();
    benchmark::DoNotOptimize(rig.output.data());
  }
}
void BM_ProcessWide(benchmark::State& st) {
  Rig rig(6, static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    rig.block();
    benchmark::DoNotOptimize(rig.output.data());
  }
}
BENCHMARK(BM_ProcessDirect)->Arg(128)->Arg(4096);
BENCHMARK(BM_ProcessWide)->Arg(128)->Arg(4096);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // ns per iteration
};

// Mean time of one selection (there and back alternately), in seconds.
std::optional<double> rebuild_gap(bool with_bank, int rounds) {
  table::DeviceTable t = table::default_table();
  table::DeviceSpec usb;
  usb.uid = "SimUSB";
  usb.name = "Sim USB";
  usb.output_channels = 2;
  usb.sample_rate = 44100.0;
  t.devices.push_back(usb);
  sim::configure(t, sim::Driver::Manual);
  std::optional<eh::instrument_mount::PreparedBank> bank;
  if (with_bank) {
    bank.emplace();
    bank->label = "bench bank";
  }
  auto attempt =
      eh::duplex_audio::try_open(true, false, bank, std::nullopt, eh::instrument_mount::silent_mounter(), "sim");
  auto* running = std::get_if<eh::duplex_audio::RunningDuplex>(&attempt);
  if (running == nullptr) return std::nullopt;
  auto session = eh::duplex_rebuild::SharedSession::make(std::move(running->handle), running->shape,
                                                         running->sample_rate, running->render_channels);
  eh::duplex_rebuild::DuplexOutputSelector selector(session);
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string id = i % 2 == 0 ? "coreaudio:SimUSB" : "coreaudio:SimBuiltIn";
    const auto t0 = std::chrono::steady_clock::now();
    if (!selector.select_output(id)) return std::nullopt;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  session->borrow()->teardown(48000);
  return total / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSummary (same run):\n");
  for (const int n : {128, 4096}) {
    const double direct = reporter.times["BM_ProcessDirect/" + std::to_string(n)];
    const double wide = reporter.times["BM_ProcessWide/" + std::to_string(n)];
    const double budget = n / 48000.0 * 1e9;
    std::printf(
        "process n=%4d: wide (U=6, R=2) %.0f ns = %.3f%% of the block budget; direct (U=R=2) %.0f ns = %.3f%%; "
        "wide / direct %.3f (target <= 1.3)\n",
        n, wide, 100 * wide / budget, direct, 100 * direct / budget, wide / std::max(direct, 1e-9));
  }
  tarvik_common::diag::set_sink_for_tests([](std::string_view) {});
  const double period = 128.0 / 48000.0;
  for (const bool bank : {false, true}) {
    const auto gap = rebuild_gap(bank, 40);
    tarvik_common::diag::set_sink_for_tests(nullptr);
    if (gap) {
      std::printf("rebuild silent gap %s a bank: %.3f ms = %.2f periods of 128 frames at 48 kHz\n",
                  bank ? "with" : "without", *gap * 1e3, *gap / period);
    } else {
      std::printf("rebuild silent gap %s a bank: not measured (the duplex unit did not open)\n",
                  bank ? "with" : "without");
    }
    tarvik_common::diag::set_sink_for_tests([](std::string_view) {});
  }
  tarvik_common::diag::set_sink_for_tests(nullptr);
  benchmark::Shutdown();
  return 0;
}
