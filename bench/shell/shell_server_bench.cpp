// The shell's local server and engine-host launch, each against a baseline in the same
// run:
// - wrk (-t2 -c8, 10 s) on "/index.html" and the 64 KiB script, against Python's
//   http.server serving the same decompressed files: requests per second ratio (target
//   at least 3) and p99 latency ratio (target at most 1);
// - the launcher's spawn-to-ready time against the engine host's own exec-to-port-line
//   time (target ratio at most 1.2), medians of several launches.
// Needs wrk, python3 and the build's tarvik-engine-host beside this program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "asset_server.hpp"
#include "embedded_assets.hpp"
// The engine host's own library has a header of the same name earlier on the include path.
#include "../../packages/desktop-shell/src/engine_host.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace as = tarvik_desktop_lib::asset_server;
using Clock = std::chrono::steady_clock;

std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Load {
  double rps = 0;
  double p99_ms = 0;
};

double to_ms(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

Load wrk(std::uint16_t port, const std::string& path) {
  const std::string out = run("wrk -t2 -c8 -d10s --latency -H 'Host: localhost:44631' http://127.0.0.1:" +
                              std::to_string(port) + path + " 2>&1");
  Load load;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) load.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) load.p99_ms = to_ms(m[1], m[2]);
  return load;
}

void BM_AssetServerAgainstPythonHttpServer(benchmark::State& state) {
  const std::string path = state.range(0) == 0 ? "/index.html" : "/assets/notes-64k.js";
  auto server = as::create_http_server_on("127.0.0.1", 0);
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  std::thread dispatcher([&] { as::serve_assets(*server, as::AssetLookup::embedded(), as::Services{}); });

  // The peer serves the same decompressed files from a folder.
  const fs::path dir = fs::temp_directory_path() / ("tarvik-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "assets");
  for (const auto key : {"/index.html", "/assets/notes-64k.js"}) {
    std::ofstream(dir / std::string(key).substr(1), std::ios::binary) << tarvik_desktop_lib::embedded_assets::lookup(key)->bytes;
  }
  const std::uint16_t peer_port = static_cast<std::uint16_t>(server->port() + 1);
  const std::string peer_cmd = "exec /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory '" + dir.string() +
                               "' " + std::to_string(peer_port) + " >/dev/null 2>&1";
  pid_t peer = -1;
  const char* argv[] = {"/bin/sh", "-c", peer_cmd.c_str(), nullptr};
  ::posix_spawn(&peer, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  for (int i = 0; i < 100 && run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(peer_port) +
                                  path) != "200";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  for (auto _ : state) {
    const Load ours = wrk(server->port(), path);
    const Load peer_load = wrk(peer_port, path);
    state.counters["rps"] = ours.rps;
    state.counters["p99_ms"] = ours.p99_ms;
    state.counters["peer_rps"] = peer_load.rps;
    state.counters["peer_p99_ms"] = peer_load.p99_ms;
    state.counters["rps_ratio"] = peer_load.rps > 0 ? ours.rps / peer_load.rps : 0;
    state.counters["p99_ratio"] = peer_load.p99_ms > 0 ? ours.p99_ms / peer_load.p99_ms : 0;
  }
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
  fs::remove_all(dir);
  server->stop();
  dispatcher.join();
}
BENCHMARK(BM_AssetServerAgainstPythonHttpServer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

fs::path self_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Microseconds from posix_spawn of the engine host to its first output line.
double exec_to_port_line(const fs::path& library) {
  int fds[2];
  ::pipe2(fds, O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const std::string program = (self_dir() / "tarvik-engine-host").string();
  const std::string lib = library.string();
  const char* argv[] = {program.c_str(), "--asset-library-dir", lib.c_str(), nullptr};
  pid_t pid;
  const auto start = Clock::now();
  ::posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  ::close(fds[1]);
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
  return us;
}

// Microseconds of one launch, each in a fresh process of this program (the launcher's
// state is process-wide, so both sides start alike): "--spawn-once" runs the launcher,
// "--exec-once" the plain exec-to-port-line baseline.
double in_fresh_process(const char* mode, const fs::path& library) {
  return std::stod(run("'" + (self_dir() / "shell_server_bench").string() + "' " + mode + " '" + library.string() + "'"));
}

void BM_LauncherSpawnAgainstExecToPortLine(benchmark::State& state) {
  if (!fs::exists(self_dir() / "tarvik-engine-host")) {
    state.SkipWithError("tarvik-engine-host is not beside the benchmark");
    return;
  }
  const fs::path library = fs::temp_directory_path() / ("tarvik-bench-lib-" + std::to_string(::getpid()));
  fs::create_directories(library);
  for (auto _ : state) {
    std::vector<double> ours, base;
    for (int i = 0; i < 9; ++i) {
      base.push_back(in_fresh_process("--exec-once", library));
      ours.push_back(in_fresh_process("--spawn-once", library));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(base.begin(), base.end());
    state.counters["spawn_ms"] = ours[4] / 1000;
    state.counters["exec_to_port_ms"] = base[4] / 1000;
    state.counters["ratio"] = ours[4] / base[4];
  }
  fs::remove_all(library);
}
BENCHMARK(BM_LauncherSpawnAgainstExecToPortLine)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--exec-once") {
    std::printf("%.1f\n", exec_to_port_line(argv[2]));
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (argc == 3 && std::string(argv[1]) == "--spawn-once") {
    const auto start = Clock::now();
    tarvik_desktop_lib::engine_host::spawn(std::nullopt, fs::path(argv[2]), std::nullopt);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::printf("%.1f\n", us);
    std::fflush(stdout);
    tarvik_desktop_lib::engine_host::shutdown();
    std::_Exit(0);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
