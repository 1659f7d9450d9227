// IPC round trip of a trivial permitted command from the main window's page, against
// fetch("/engine-host.json") from the same page, in the same run: the shell's own local
// server on 44631 serves the page and the status; medians of five rounds of 300 calls
// each; target ratio (IPC time over fetch time) at most 1.
// Needs a display and a session bus: dbus-run-session -- xvfb-run -a shell_ipc_bench
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "asset_server.hpp"
#include "desktop_framework.hpp"
#include "native_commands.hpp"
#include "run.hpp"
// The engine host's own library has a header of the same name earlier on the include path.
#include "../../packages/desktop-shell/src/engine_host.hpp"

namespace {

namespace as = tarvik_desktop_lib::asset_server;
namespace dl = tarvik_desktop_lib;
namespace fw = tarvik_platform::desktop;

const char* const kPage = "<!doctype html><html><head><script src=\"/bench.js\"></script></head><body></body></html>";

const char* const kScript = R"((async function () {
  const n = 300;
  const ipc = [], fetched = [];
  const ping = () => window.tarvikIpc.invoke('bench_ping', null);
  const status = async () => (await fetch('/engine-host.json', {cache: 'no-store'})).text();
  await ping();
  await status();
  for (let round = 0; round < 5; ++round) {
    let t = performance.now();
    for (let i = 0; i < n; ++i) await ping();
    ipc.push((performance.now() - t) / n);
    t = performance.now();
    for (let i = 0; i < n; ++i) await status();
    fetched.push((performance.now() - t) / n);
  }
  const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
  document.title = 'done ' + JSON.stringify({ipc_ms: median(ipc), fetch_ms: median(fetched)});
})().catch((e) => { document.title = 'failed ' + e.message; });
)";

as::AssetLookup bench_assets() {
  as::AssetLookup a;
  a.lookup = [](std::string_view key) -> std::optional<dl::embedded_assets::Asset> {
    if (key == "/bench.html") return dl::embedded_assets::Asset{kPage, "text/html"};
    if (key == "/bench.js") return dl::embedded_assets::Asset{kScript, "text/javascript"};
    return std::nullopt;
  };
  a.has_key = [](std::string_view key) { return key == "/bench.html" || key == "/bench.js"; };
  return a;
}

void BM_IpcRoundTripAgainstFetch(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under dbus-run-session -- xvfb-run -a");
    return;
  }
  auto server = as::create_http_server();
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  const auto assets = bench_assets();
  as::Services services;
  services.handle_status = dl::engine_host::handle_status;
  std::thread dispatcher([&] { as::serve_assets(*server, assets, services); });

  std::string title;
  for (auto _ : state) {
    fw::Builder builder("com.tarvik.bench.ipc");
    // The ping is granted where the shell's own command is (same window and page rule).
    builder
        .permissions([](std::string_view command, std::string_view label, std::string_view page) {
          return dl::shell_permission(command == "bench_ping" ? dl::kBeginFileSave : command, label, page);
        })
        .invoke_handler([](fw::App&, fw::IpcCall& call) {
          if (call.command() != "bench_ping") return false;
          call.resolve(nullptr);
          return true;
        })
        .setup([&](fw::App& app) -> std::expected<void, std::string> {
          auto w = app.build_window(
              dl::main_window_spec("http://localhost:44631/bench.html", dl::PopupHosts::from_settings()));
          if (!w) return std::unexpected(w.error());
          const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
          while (std::chrono::steady_clock::now() < end) {
            const char* t = webkit_web_view_get_title(w->webview());
            title = t ? t : "";
            if (title.starts_with("done ") || title.starts_with("failed ")) break;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          app.exit();
          return {};
        });
    char arg0[] = "shell_ipc_bench";
    char* argv[] = {arg0, nullptr};
    auto app = builder.build(1, argv);
    if (app) fw::run(*app, {});
  }
  server->stop();
  dispatcher.join();
  if (!title.starts_with("done ")) {
    state.SkipWithError(("the page did not finish: " + title).c_str());
    return;
  }
  const auto result = nlohmann::json::parse(title.substr(5));
  const double ipc = result["ipc_ms"].get<double>();
  const double fetched = result["fetch_ms"].get<double>();
  state.counters["ipc_us"] = ipc * 1000;
  state.counters["fetch_us"] = fetched * 1000;
  state.counters["ratio"] = fetched > 0 ? ipc / fetched : 0;
}
BENCHMARK(BM_IpcRoundTripAgainstFetch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
