// The shell's start-up against its floor, in the same run:
// - `tarvik-desktop` from exec to the first answer of "/engine-host.json" (engine host in
//   stepped mode: TARVIK_ENGINE_AUDIO "off"), a fresh data folder each time;
// - the floor: the engine host's own exec to its port line plus a bare GtkApplication's
//   exec to activation.
// Target: ratio_floor = floor / shell at least 0.67 (the shell within 1.5 times the floor).
// Needs a display and a session bus: run under `dbus-run-session -- xvfb-run -a`.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path kBin = TARVIK_BENCH_BIN_DIR;

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output, or -1
};

Child start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, bool pipe_out) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
    if (!replaced) env.push_back(entry);
  }
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (pipe_out && ::pipe2(fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Child child;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) ::close(fds[1]);
  child.out = fds[0];
  return child;
}

void stop(Child& child) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }
  if (child.out >= 0) ::close(child.out);
}

// Seconds from exec to the child's first line on standard output.
std::optional<double> first_line_seconds(const std::vector<std::string>& args) {
  const auto begin = Clock::now();
  Child child = start(args, {}, true);
  char c;
  bool got = false;
  while (::read(child.out, &c, 1) == 1) {
    if (c == '\n') {
      got = true;
      break;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - begin).count();
  stop(child);
  return got ? std::optional<double>(s) : std::nullopt;
}

// One GET of "/engine-host.json" on 44631: true when a whole "200" answer came.
bool status_answers() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(44631);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /engine-host.json HTTP/1.1\r\nHost: localhost:44631\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ok = n > 12 && std::string(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

bool port_free() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(44631);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool busy = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return !busy;
}

// Seconds from exec of the shell to its first status answer.
std::optional<double> shell_seconds(const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home);
  while (!port_free()) std::this_thread::sleep_for(5ms);
  const auto begin = Clock::now();
  Child child = start({(kBin / "tarvik-desktop").string()},
                      {"HOME=" + home.string(), "XDG_DATA_HOME=", "TARVIK_ENGINE_AUDIO=off"}, false);
  std::optional<double> seconds;
  while (Clock::now() - begin < 30s) {
    if (status_answers()) {
      seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The engine host ends by itself once its parent is gone.
  stop(child);
  return seconds;
}

void BM_ShellStartupAgainstFloor(benchmark::State& state) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("needs a display and a session bus (dbus-run-session -- xvfb-run -a)");
    return;
  }
  const fs::path home = fs::temp_directory_path() / ("tarvik-startup-bench-" + std::to_string(::getpid()));
  double shell_total = 0, engine_total = 0, gtk_total = 0;
  for (auto _ : state) {
    const auto shell = shell_seconds(home);
    const auto engine = first_line_seconds({(kBin / "tarvik-engine-host").string()});
    const auto gtk = first_line_seconds({(kBin / "bare_gtk_app").string()});
    if (!shell || !engine || !gtk) {
      state.SkipWithError("a program did not start");
      break;
    }
    state.SetIterationTime(*shell);
    shell_total += *shell;
    engine_total += *engine;
    gtk_total += *gtk;
  }
  fs::remove_all(home);
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || shell_total == 0) return;
  state.counters["shell_ms"] = shell_total / n * 1e3;
  state.counters["engine_host_ms"] = engine_total / n * 1e3;
  state.counters["bare_gtk_ms"] = gtk_total / n * 1e3;
  state.counters["ratio_floor"] = (engine_total + gtk_total) / shell_total;
}
BENCHMARK(BM_ShellStartupAgainstFloor)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
