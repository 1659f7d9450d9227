// The MIDI bridge, each measure against a baseline in the same run:
// - a message injected into the scripted MIDI input layer until a WebSocket client of
//   "/ws/midi" has read its whole text frame (port callback, capture queue, forwarder,
//   broadcast, the client's writer thread), p50 and p99, against the same text frame
//   written and read on a loopback TCP pair (the floor); target p99 ratio at most 5;
// - the synthetic source at 10,000 events per second with 8 reading clients, in a process
//   of its own: messages dropped (a gap in a client's time stamps, or a client removed),
//   and the serving process's CPU time per client (8 clients against none, per second of
//   run, in percent of one core).
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asset_server.hpp"
#include "midi_input.hpp"
#include "midi_input_layer.hpp"
#include "ws_bridge.hpp"

namespace {

namespace fs = std::filesystem;
namespace as = tarvik_desktop_lib::asset_server;
namespace wb = tarvik_desktop_lib::ws_bridge;
namespace mi = tarvik_desktop_lib::midi_input;
namespace layer = tarvik_platform::midi_input;
using Clock = std::chrono::steady_clock;

// Opens a blocking connection to a port on the loopback address. The caller owns the descriptor;
// -1 means that connecting failed.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// TCP may deliver a frame in pieces, so this reads on until n bytes have arrived. End of stream
// and errors both give false; n = 0 succeeds at once without reading.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A client of "/ws/midi": the upgrade, then whole unmasked text frames.
struct BridgeClient {
  int fd = -1;
  explicit BridgeClient(std::uint16_t port) : fd(connect_to(port)) {
    const std::string req =
        "GET /ws/midi HTTP/1.1\r\nHost: localhost:44631\r\nOrigin: http://localhost:44631\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    // The reply is read one byte at a time up to the blank line, so that no byte of a frame sent
    // right behind it is swallowed.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
    if (!head.starts_with("HTTP/1.1 101")) {
      ::close(fd);
      // Marks the client as refused for the caller and keeps the destructor from closing the
      // descriptor twice.
      fd = -1;
    }
  }
  ~BridgeClient() {
    if (fd >= 0) ::close(fd);
  }
  // The object owns its descriptor, and a copy would close it a second time.
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;
  // Blocks until a whole frame has arrived and returns its payload, or nothing when the stream
  // ends. The first header byte is read but not examined, so the frame type is not told apart.
  std::optional<std::string> next() const {
    unsigned char h[2];
    if (!read_exact(fd, reinterpret_cast<char*>(h), 2)) return std::nullopt;
    // The low seven bits hold the length itself up to 125. The values 126 and 127 announce a
    // longer length field.
    std::uint64_t n = h[1] & 0x7f;
    if (n == 126) {
      unsigned char e[2];
      if (!read_exact(fd, reinterpret_cast<char*>(e), 2)) return std::nullopt;
      // Two bytes, high byte first: 0x01 0x2C gives 256 + 44 = 300.
      n = (std::uint64_t{e[0]} << 8) | e[1];
    } else if (n == 127) {
      unsigned char e[8];
      if (!read_exact(fd, reinterpret_cast<char*>(e), 8)) return std::nullopt;
      n = 0;
      // Eight bytes, high byte first, each shifting the earlier ones up by eight bits.
      for (unsigned char b : e) n = (n << 8) | b;
    }
    std::string text(n, '\0');
    if (!read_exact(fd, text.data(), n)) return std::nullopt;
    return text;
  }
};

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// Takes its own copy to sort. The list must not be empty; with 5000 samples the picks are index
// 2500 and index 4950.
Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

constexpr int kSamples = 5000;
// These first rounds are run but not recorded, so start-up effects stay out of the percentiles.
// The bridge and the floor use the same counts.
constexpr int kWarmUp = 200;

// The floor: the same text frame written and read on a loopback TCP pair.
Percentiles loopback_floor(const std::string& frame) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  // The listener was bound to port 0, so the kernel chose the port and it has to be asked for
  // here.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // One thread can do both ends: the kernel completes the connection in the listener's backlog
  // before accept is called.
  const int writer = connect_to(ntohs(addr.sin_port));
  const int reader = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<double> us;
  // Exactly as long as the frame, so each round reads back just what it wrote and leaves nothing
  // for the next.
  std::string in(frame.size(), '\0');
  for (int i = 0; i < kWarmUp + kSamples; ++i) {
    const auto start = Clock::now();
    (void)::send(writer, frame.data(), frame.size(), MSG_NOSIGNAL);
    read_exact(reader, in.data(), in.size());
    if (i >= kWarmUp) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(writer);
  ::close(reader);
  ::close(listener);
  return percentiles(std::move(us));
}

void BM_InjectionToReceiptAgainstLoopbackFloor(benchmark::State& state) {
  auto server = as::create_http_server_on("127.0.0.1", 0);
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  const auto bridge = wb::BridgeState::create();
  as::Services services;
  services.handle_ws = wb::handler(bridge);
  // The thread uses server and services by reference. Every way out from here has to stop the
  // server and join before those locals go away.
  std::thread dispatcher([&] { as::serve_assets(*server, as::AssetLookup::embedded(), services); });
  const auto backend = std::make_shared<layer::ScriptedBackend>();
  backend->set_ports({{"p1", "Keys"}});
  mi::spawn(bridge, backend);
  // Waits for both the open port and the bridge's device list, so that no note is injected before
  // the path is ready.
  while (backend->open_connections("p1") == 0 || bridge->devices().find("\"p1\"") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  BridgeClient client(server->port());
  // Takes the first frame off the stream before measuring; otherwise each later read would return
  // the message before the one just injected.
  if (client.fd < 0 || !client.next()) {
    state.SkipWithError("the bridge refused the client");
    server->stop();
    dispatcher.join();
    return;
  }
  const std::uint8_t note[] = {144, 60, 100};
  for (auto _ : state) {
    std::vector<double> us;
    std::size_t text_size = 0;
    for (int i = 0; i < kWarmUp + kSamples; ++i) {
      const auto start = Clock::now();
      // The stamps run from 1,000,000 to 1,005,199 and keep seven digits, so their width does not
      // change the text length.
      backend->inject("p1", note, 1'000'000 + static_cast<std::uint64_t>(i));
      // The next note waits until this one is read. Only one message is under way at a time, so
      // the figure is latency without a backlog.
      const auto text = client.next();
      if (!text) {
        state.SkipWithError("the client lost its stream");
        break;
      }
      if (i >= kWarmUp) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      text_size = text->size();
    }
    // If the stream breaks during warm-up there are no samples, and percentiles would index an
    // empty list.
    if (us.empty()) break;
    const auto ours = percentiles(std::move(us));
    // The frame as the bridge sends it: FIN + text, a 7-bit length, the text.
    std::string frame = {static_cast<char>(0x81), static_cast<char>(text_size)};
    // Rebuilds a text with the same port and note bytes, so the floor carries a frame like the
    // measured ones. The one-byte length before it holds only for texts under 126 bytes.
    frame += wb::midi_message("p1", {{{144, 60, 100}, 1'000'000}});
    const auto floor = loopback_floor(frame);
    state.counters["p50_us"] = ours.p50;
    state.counters["p99_us"] = ours.p99;
    state.counters["floor_p50_us"] = floor.p50;
    state.counters["floor_p99_us"] = floor.p99;
    state.counters["p99_ratio"] = ours.p99 / floor.p99;
    state.counters["p50_ratio"] = ours.p50 / floor.p50;
  }
  // Stopping comes first: the dispatcher has to leave serve_assets before join can return.
  server->stop();
  dispatcher.join();
}
BENCHMARK(BM_InjectionToReceiptAgainstLoopbackFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the synthetic source in a process of its own

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// Clock ticks of user and system time of process `pid`.
double cpu_seconds(pid_t pid) {
  // The result is in seconds, although the kernel counts in ticks.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or parentheses.
  // Searching for the last one and skipping two characters lands on the state field.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // At 100 ticks per second, 250 ticks make 2.5 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct SyntheticRun {
  double cpu_percent = 0;  // of one core, over the measured window
  std::uint64_t messages = 0;  // read by all clients within the window
  // Counted over the readers' whole life, including the settling time before the window.
  std::uint64_t gaps = 0;
  // As reported by the serving process; -1 if it gave no answer.
  int clients_left = 0;
  // Set only at the end of a full run, so each early return reads as a failure.
  bool ok = false;
};

// Events per second. It also fixes the expected spacing of time stamps: 1,000,000 / 10,000 = 100
// microseconds.
constexpr std::uint32_t kRate = 10'000;
constexpr auto kWindow = std::chrono::seconds(5);

// Starts "--serve-synthetic", connects `clients` readers, measures the serving process's
// CPU over the window and counts gaps in each reader's time stamps.
SyntheticRun synthetic_run(int clients) {
  int to_child[2], from_child[2];
  // Close-on-exec drops the original pipe ends in the new program, while the copies made by dup2
  // stay open as its standard input and output.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    const std::string self = self_path().string();
    ::execl(self.c_str(), self.c_str(), "--serve-synthetic", nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The parent has closed its copy of the child's write end, so if the child dies a read here ends
  // instead of hanging.
  FILE* out = ::fdopen(from_child[0], "r");
  unsigned port = 0;
  SyntheticRun run;
  // The first line from the child is its port, printed once the server exists, so it also serves
  // as the ready signal.
  if (std::fscanf(out, "%u", &port) != 1) return run;

  std::vector<std::unique_ptr<BridgeClient>> readers;
  for (int i = 0; i < clients; ++i) readers.push_back(std::make_unique<BridgeClient>(static_cast<std::uint16_t>(port)));
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> messages = 0, gaps = 0;
  std::vector<std::thread> threads;
  for (auto& r : readers) {
    // The readers list is complete before any thread starts, and it outlives them all, so the
    // plain client pointer stays valid.
    threads.emplace_back([&, fd = r->fd, client = r.get()] {
      std::optional<std::uint64_t> last;
      while (!stop.load()) {
        const auto text = client->next();
        if (!text) break;
        const auto at = text->find("\"tUs\":");
        // Frames without a time stamp are passed over and count neither as messages nor as gaps.
        if (at == std::string::npos) continue;
        const std::uint64_t t = std::stoull(text->substr(at + 6));
        // After stamp 5000 the next must be 5100. A jump to 5300 counts as one gap, although two
        // messages are missing. The first message has nothing to compare with.
        if (last && t != *last + 1'000'000 / kRate) gaps.fetch_add(1);
        last = t;
        messages.fetch_add(1);
      }
      (void)fd;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every reader connected and reading
  // The window opens here, after the settling time, so process start and connecting are not
  // charged to the clients.
  const double cpu0 = cpu_seconds(pid);
  const std::uint64_t messages0 = messages.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const double cpu1 = cpu_seconds(pid);
  const std::uint64_t messages1 = messages.load();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // The serving process reports how many clients it still lists.
  (void)::write(to_child[1], "count\n", 6);
  // Asked while the readers are still connected and before the kill below, since a later count
  // would not show who lasted through the run.
  int left = -1;
  if (std::fscanf(out, "%d", &left) != 1) left = -1;
  stop = true;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Wakes readers blocked in read. Shutdown leaves the descriptors open for the threads still
  // using them; the clients close them once the threads have been joined.
  for (auto& r : readers) ::shutdown(r->fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  std::fclose(out);
  ::close(to_child[1]);
  // CPU time over elapsed time: 0.5 s of CPU in a 5 s window gives 10 percent of one core.
  run.cpu_percent = 100.0 * (cpu1 - cpu0) / wall;
  run.messages = messages1 - messages0;
  run.gaps = gaps.load();
  run.clients_left = left;
  run.ok = true;
  return run;
}

// The child side of synthetic_run: it prints its port, then answers each "count" line. The
// detached threads use locals of this function, which works because it never returns.
[[noreturn]] void serve_synthetic() {
  auto server = as::create_http_server_on("127.0.0.1", 0);
  if (!server) std::_Exit(3);
  const auto bridge = wb::BridgeState::create();
  as::Services services;
  services.handle_ws = wb::handler(bridge);
  std::thread([&] { as::serve_assets(*server, as::AssetLookup::embedded(), services); }).detach();
  std::thread(wb::run_synthetic, bridge->clients(), kRate).detach();
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  // Standard output is a pipe here and would be buffered, leaving the parent waiting for the port.
  // The count below is flushed for the same reason.
  std::fflush(stdout);
  std::string command;
  // Ends when the parent's side of the pipe closes, so the child does not stay behind if the
  // parent goes away.
  while (std::getline(std::cin, command)) {
    if (command == "count") {
      std::printf("%zu\n", bridge->client_count());
      std::fflush(stdout);
    }
  }
  // Leaves at once without running destructors, as the detached threads are still using the server
  // and the bridge.
  std::_Exit(0);
}

void BM_SyntheticSourceEightClients(benchmark::State& state) {
  for (auto _ : state) {
    // Measures the source alone. Its CPU share is subtracted below, so that only the cost of the
    // clients is divided by 8.
    const auto idle = synthetic_run(0);
    const auto busy = synthetic_run(8);
    if (!idle.ok || !busy.ok) {
      state.SkipWithError("the serving process did not start");
      break;
    }
    const double seconds = std::chrono::duration<double>(kWindow).count();
    state.counters["events_per_client_s"] = static_cast<double>(busy.messages) / 8 / seconds;
    // Adds lost clients to the gaps: 3 gaps with 7 clients left count as 4 drops.
    state.counters["drops"] = static_cast<double>(busy.gaps + static_cast<std::uint64_t>(8 - busy.clients_left));
    state.counters["clients_left"] = busy.clients_left;
    state.counters["cpu_pct_source_only"] = idle.cpu_percent;
    state.counters["cpu_pct_8_clients"] = busy.cpu_percent;
    state.counters["cpu_pct_per_client"] = (busy.cpu_percent - idle.cpu_percent) / 8;
  }
}
// One iteration is enough: it runs two serving processes, each with 0.5 s to settle and a 5 s
// window, so it takes at least 11 s.
BENCHMARK(BM_SyntheticSourceEightClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Tested before the benchmark library sees the arguments. The call does not return, so the child
  // never runs a benchmark or prints anything but its own replies.
  if (argc == 2 && std::string(argv[1]) == "--serve-synthetic") serve_synthetic();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
