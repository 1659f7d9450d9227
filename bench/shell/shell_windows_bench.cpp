// The main page's new-window rule and the two popups' navigation rules, against parsing
// the same addresses with GLib's GUri alone (the floor), in the same run: decisions per
// second, floor parses per second and their time ratio (target at most 1.5).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "popup_rules.hpp"

namespace {

namespace dl = tarvik_desktop_lib;
using Clock = std::chrono::steady_clock;

// Shared by the new-window and captcha rules below. The auth rule takes the address alone, so
// these hosts play no part in its figure.
const dl::PopupHosts kHosts{"solve.example", "staging.solve.example", "tone.example"};

// Addresses of the kinds the main page and the popups see.
std::vector<std::string> addresses() {
  // 43 characters from letters, digits, '-' and '_', so the token sits in a fragment without
  // percent-escapes.
  const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";
  return {
      "https://solve.example/captcha-solve.html#session=" + token,
      "https://staging.solve.example/captcha-solve.html#a=1&session=" + token + "&b=2",
      "https://solve.example/captcha-solve-close",
      "https://tone.example/oauth?client_id=tarvik&redirect_uri=http%3A%2F%2Flocalhost%3A44631%2Ftone3000-callback",
      "http://localhost:44631/tone3000-callback?code=4f1c2a9b&state=xyz",
      "http://localhost:44631/tone3000-close",
      "https://other.example/docs/getting-started.html#install",
      "https://www.example.com/",
      "mailto:a@b.example",
      "about:blank",
      "http://localhost:44631/captcha-solve.html",
      "https://USER:pw@Other.Example:8443/path/to/page?q=1#frag",
  };
}

template <class Decide>
void against_guri(benchmark::State& state, Decide decide) {
  // Built before the loop so that making the strings is in neither timing.
  const auto urls = addresses();
  // With the 12 addresses above, one iteration makes 24,000 decisions and then 24,000 floor
  // parses, between single pairs of clock reads, so the cost of reading the clock is negligible.
  constexpr int kRounds = 2000;
  double ours_s = 0, floor_s = 0;
  // Collects a number from both halves and is handed to DoNotOptimize at the end, so the compiler
  // can't drop the calls as unused.
  std::size_t sink = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
      for (const auto& u : urls) sink += decide(u);
    }
    ours_s += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
      for (const auto& u : urls) {
        // GLib returns null for an address it can't parse, which adds 0 to the sink. Releasing a
        // successful parse is part of the floor's time.
        GUri* parsed = g_uri_parse(u.c_str(), G_URI_FLAGS_NONE, nullptr);
        sink += parsed != nullptr;
        if (parsed) g_uri_unref(parsed);
      }
    }
    floor_s += std::chrono::duration<double>(Clock::now() - start).count();
  }
  benchmark::DoNotOptimize(sink);
  // 20 iterations x 2000 rounds x 12 addresses = 480,000 calls on each side, so one n serves both
  // rates.
  const double n = static_cast<double>(state.iterations()) * kRounds * static_cast<double>(urls.size());
  state.counters["decisions_per_s"] = n / ours_s;
  state.counters["guri_parses_per_s"] = n / floor_s;
  state.counters["ratio"] = ours_s / floor_s;
}

void BM_NewWindowDecision(benchmark::State& state) {
  // The rule's answer is reduced to the index of the alternative it holds, a plain number the sink
  // can add.
  against_guri(state, [](const std::string& u) { return dl::new_window_action(u, kHosts).index(); });
}
BENCHMARK(BM_NewWindowDecision)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_CaptchaNavigation(benchmark::State& state) {
  against_guri(state, [](const std::string& u) { return static_cast<std::size_t>(dl::captcha_navigation(u, kHosts)); });
}
BENCHMARK(BM_CaptchaNavigation)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_AuthNavigation(benchmark::State& state) {
  against_guri(state, [](const std::string& u) { return static_cast<std::size_t>(dl::auth_navigation(u)); });
}
BENCHMARK(BM_AuthNavigation)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
