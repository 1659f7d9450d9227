// The bookkeeping of a program refresh after an apply, as the number of neural amp effects
// grows: `refresh_program` over a session of N amp effects (half refused, half prepared,
// through a stand-in installer that returns its lists as the connection's does) for
// N = 10,000, 20,000, 40,000 and 80,000. Each round times, one by one:
//   first    the first report of every effect (a fresh store and fresh report maps),
//   again    the same session again (nothing to report),
//   rate     every prepared effect's model rate changed (half the effects re-reported),
//   forget   a session without the effects (the rest reported, the report maps emptied),
// and, in the same round, the baseline: building the session payload of the same N
// effects (three times a round), a plainly linear pass over the same ids. Thread CPU time,
// medians of the rounds.
//
// The figure to read is the growth from N to 2N: about 2 for a linear refresh, about 4 for
// a quadratic one (a scan of one list per effect of another). The growth is given raw and
// scaled by the baseline's own growth (2 x refresh growth / baseline growth), so that cache
// effects and a loaded machine weigh on both alike.
//
// `--rounds=R` sets the rounds per N (default 7).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link_frames.hpp"
#include "support/thread_clock.hpp"

namespace {

namespace teh = tarvik_engine_host;
namespace lf = teh::link_frames;
namespace payload = teh::payload;
namespace ar = teh::asset_residency;
using tarvik_amp::amp_core::AmpModelRefusal;
using teh::payload::Payload;

// The installer's side of the refresh, with fixed lists (returned by value, as the
// connection's installer builds them on every call).
class ListInstaller final : public lf::RefreshInstaller {
 public:
  lf::InstallReport install_with_graph(const Payload&, bool) override { return {}; }
  lf::SettleReport settle_amp_stages(ar::AssetResidencyStore&, bool) override { return {}; }
  void schedule_drum_kits(const Payload&, ar::AssetResidencyStore&) override {}
  std::vector<lf::UnpreparedAmpEffect> unprepared_amp_effects() const override { return unprepared; }
  std::vector<lf::PreparedAmpEffect> prepared_amp_effects() const override { return prepared; }
  std::vector<std::string> unprepared_drum_kits() const override { return {}; }

  std::vector<lf::UnpreparedAmpEffect> unprepared;
  std::vector<lf::PreparedAmpEffect> prepared;
};

Payload amp(std::string_view effect_id, std::string_view model) {
  return Payload::object({{"type", "neural-amp"},
                          {"effectId", effect_id},
                          {"params", Payload::object({{"modelId", model}, {"cabIrId", ""}})}});
}

Payload session(Payload effects) {
  return Payload::object(
      {{"tracks", Payload::array({Payload::object({{"id", "t1"}, {"effects", std::move(effects)}})})}});
}

// Ids of one length, as generated ids are: comparing two of them never stops at their
// lengths, whatever N.
std::string effect_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "fx%06d", i);
  return id;
}

// The baseline: the session payload of n amp effects.
Payload session_of(int n) {
  payload::Array effects;
  effects.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) effects.push_back(amp(effect_id(i), "m1"));
  return session(Payload(std::move(effects)));
}

using bench_support::median;
using bench_support::thread_ns;

void expect(bool ok, const char* what, int n) {
  if (ok) return;
  std::fprintf(stderr, "refresh_program_bench: %s (N = %d)\n", what, n);
  std::exit(1);
}

struct Medians {
  double baseline = 0.0;
  double first = 0.0;
  double again = 0.0;
  double rate = 0.0;
  double forget = 0.0;
  double refresh() const { return first + again + rate + forget; }
};
std::map<int, Medians> g_medians;
int g_rounds = 7;
constexpr int kBaselineBuilds = 3;

void BM_Refresh(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  ListInstaller installer;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      installer.unprepared.push_back({effect_id(i), AmpModelRefusal(AmpModelRefusal::NotUtf8{})});
    } else {
      installer.prepared.push_back({effect_id(i), 48000.0});
    }
  }
  std::ranges::sort(installer.unprepared, {}, &lf::UnpreparedAmpEffect::effect_id);
  std::ranges::sort(installer.prepared, {}, &lf::PreparedAmpEffect::effect_id);
  const std::vector<lf::UnpreparedAmpEffect> unprepared = installer.unprepared;
  const std::vector<lf::PreparedAmpEffect> prepared = installer.prepared;
  const Payload without = session(Payload::array({}));
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const auto half = static_cast<std::size_t>(n / 2);

  std::vector<double> baseline, first, again, rate, forget;
  for (auto _ : st) {
    // The baseline, built a few times a round (it is short, and a page fault weighs on it).
    double t0 = 0.0;
    Payload mirror;
    for (int b = 0; b < kBaselineBuilds; ++b) {
      mirror = Payload();
      t0 = thread_ns();
      mirror = session_of(n);
      baseline.push_back(thread_ns() - t0);
    }

    auto store = ar::AssetResidencyStore::with_audio_cache_root(std::nullopt);
    expect(store.register_bytes(ar::AssetKind::NamModel, "m1", bytes).has_value(), "the model is refused", n);
    lf::ReportMaps reports;
    installer.unprepared = unprepared;
    installer.prepared = prepared;

    t0 = thread_ns();
    auto events = lf::refresh_program(&mirror, &installer, store, reports, false);
    first.push_back(thread_ns() - t0);
    expect(events.size() == static_cast<std::size_t>(n), "the first refresh does not report every effect", n);

    t0 = thread_ns();
    events = lf::refresh_program(&mirror, &installer, store, reports, false);
    again.push_back(thread_ns() - t0);
    expect(events.empty(), "an unchanged refresh reports something", n);

    for (auto& p : installer.prepared) p.native_sample_rate = 44100.0;
    t0 = thread_ns();
    events = lf::refresh_program(&mirror, &installer, store, reports, false);
    rate.push_back(thread_ns() - t0);
    expect(events.size() == half, "a change of rate does not re-report the prepared effects", n);

    installer.unprepared.clear();
    installer.prepared.clear();
    t0 = thread_ns();
    events = lf::refresh_program(&without, &installer, store, reports, false);
    forget.push_back(thread_ns() - t0);
    expect(events.size() == half && reports.reasons.empty() && reports.rates.empty(),
           "the effects are not forgotten", n);
    benchmark::DoNotOptimize(events.data());
  }
  g_medians[n] = {median(baseline), median(first), median(again), median(rate), median(forget)};
  st.counters["effects"] = n;
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flag first: Google Benchmark refuses flags it does not know.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      g_rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // The heap is kept once grown: otherwise a round whose memory was trimmed away pays the
  // page faults of growing it again, which swamps a pass of a few milliseconds.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::RegisterBenchmark("BM_Refresh", BM_Refresh)
      ->Arg(10'000)
      ->Arg(20'000)
      ->Arg(40'000)
      ->Arg(80'000)
      ->Iterations(g_rounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nsummary (thread CPU time, medians of %d rounds; refresh = first + again + rate + forget)\n",
              g_rounds);
  std::printf("  %6s  %9s  %9s  %9s  %9s  %9s  %9s  %11s  %9s\n", "N", "baseline", "first", "again", "rate",
              "forget", "refresh", "per effect", "/baseline");
  for (const auto& [n, m] : g_medians) {
    std::printf("  %6d  %7.1f ms  %7.1f ms  %7.1f ms  %7.1f ms  %7.1f ms  %7.1f ms  %8.0f ns  %8.2f x\n", n,
                m.baseline / 1e6, m.first / 1e6, m.again / 1e6, m.rate / 1e6, m.forget / 1e6, m.refresh() / 1e6,
                m.refresh() / n, m.refresh() / m.baseline);
  }
  std::printf("\ngrowth from N to 2N (linear about 2, quadratic about 4)\n");
  for (auto it = g_medians.begin(); it != g_medians.end(); ++it) {
    auto next = std::next(it);
    if (next == g_medians.end() || next->first != 2 * it->first) continue;
    const Medians& a = it->second;
    const Medians& b = next->second;
    const double refresh = b.refresh() / a.refresh();
    const double baseline = b.baseline / a.baseline;
    std::printf("  %6d -> %6d: refresh %.2f, baseline %.2f, refresh scaled by the baseline %.2f\n", it->first,
                next->first, refresh, baseline, 2.0 * refresh / baseline);
  }
  benchmark::Shutdown();
  return 0;
}
