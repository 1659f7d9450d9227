// Round trips of one engine request over loopback WebSocket connections: a
// "engine.queryCapabilities" request served by the connection link of a stepped host,
// against the raw WebSocket layer echoing a message of the same size (the baseline).
// One connection, and 8 concurrent connections (one per benchmark thread).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_websocket.hpp"
#include "websocket.hpp"
#include "wire.hpp"

namespace {

namespace ws = tarvik_platform::websocket;
using namespace tarvik_engine_host;

// A loopback server that runs `serve` on every accepted WebSocket connection, each on a
// thread of its own. Lives for the whole program.
class Server {
 public:
  using Serve = void (*)(ws::Connection&);
  // The port is bound before the thread starts, so `port()` is valid as soon as the constructor
  // returns. The detached threads own the listener, the sockets and a copy of `serve`, and never
  // touch the Server object.
  explicit Server(Serve serve) {
    auto listener = ws::Listener::bind_loopback();
    port_ = *listener->port();
    std::thread([l = std::move(*listener), serve]() mutable {
      for (;;) {
        auto socket = l.accept();
        // A failed accept ends the accepting thread only; connections already open go on in their
        // own threads.
        if (!socket) return;
        (void)socket->set_no_delay(true);
        // The handshake runs on the connection's thread, so one slow client does not hold up the
        // accepts of the other seven. If it fails, the thread just ends.
        std::thread([s = std::move(*socket), serve]() mutable {
          auto connection = ws::Connection::accept(std::move(s), ws::engine_host_settings());
          if (connection) serve(*connection);
        }).detach();
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
};

// Returns on a failed read or send and on a message that is not binary, such as the close a client
// sends after its last round trip.
void serve_echo(ws::Connection& connection) {
  for (;;) {
    auto message = connection.read();
    if (!message || message->kind != ws::MessageKind::Binary) return;
    if (!connection.send_binary(message->data)) return;
  }
}

void serve_link(ws::Connection& connection) {
  // One clock serves all connections. Initialising a local static is thread-safe, so connections
  // arriving together still create just one.
  static const auto clock = std::make_shared<const clock::MonotonicClock>();
  (void)link::serve_websocket(connection, clock, link::TimelineMode::stepped(), link::ConnectionConfig{});
}

// Started by the first benchmark that asks for it. With eight benchmark threads calling at once,
// the static is still built once and the others wait for it.
Server& echo_server() {
  static Server server(serve_echo);
  return server;
}

// The real stepped engine host (the program beside this benchmark), started once.
class HostProgram {
 public:
  // Starts the host as a child and learns its port from the first line it prints. If the pipe, the
  // fork or the exec fails, `port_` stays 0, which `round_trips` reports as "no server".
  HostProgram() {
    char self[4096];
    // `readlink` adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    const std::string program = dir + "/tarvik-engine-host";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end by now, so a child that exits without printing gives end
    // of file here instead of an endless wait. Reading byte by byte takes nothing beyond the
    // newline.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    // The read end stays open: once it is closed, a later write by the host to its standard output
    // would raise SIGPIPE.
    out_ = out[0];
    const auto colon = line.find(':');
    // Takes the number after the first colon, leading spaces allowed: "port: 40123" gives 40123.
    if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~HostProgram() {
    // The test matters beyond tidiness: after a failed fork `pid_` is -1, and `kill(-1, ...)`
    // would signal every process the user may signal. `waitpid` then reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

HostProgram& host_program() {
  static HostProgram host;
  return host;
}

Server& link_server() {
  static Server server(serve_link);
  return server;
}

// Encoded once per benchmark thread and sent unchanged each time, so every request carries id 1.
std::vector<std::uint8_t> capabilities_request() {
  wire::WireFrame frame;
  frame.id = 1;
  frame.payload = payload::Payload::object({{"kind", "call"}, {"surface", "engine"}, {"method", "queryCapabilities"}});
  frame.frame_type = wire::WireFrameType::Req;
  return wire::encode_frame(frame);
}

ws::Connection connect(std::uint16_t port) {
  // Small frames would otherwise wait in Nagle's algorithm; the in-process server sets the same
  // option on its end.
  auto socket = ws::Socket::connect_loopback(port);
  (void)socket->set_no_delay(true);
  return std::move(*ws::Connection::connect(std::move(*socket), ws::engine_host_settings(), "/"));
}

// Guards `medians_us` while benchmark threads finish together. `main` reads the map without it,
// after the run has ended.
std::mutex summary_lock;
// "<subject>/<threads>" -> (iterations, median round trip in us) of the longest run;
// among the threads of that run, the slowest median.
std::map<std::string, std::pair<std::int64_t, double>> medians_us;

// Runs once in each benchmark thread, with its own connection and samples; only the summary at the
// end is shared.
void round_trips(benchmark::State& state, std::uint16_t port, const char* subject) {
  if (port == 0) {
    state.SkipWithError("no server");
    return;
  }
  ws::Connection client = connect(port);
  const std::vector<std::uint8_t> request = capabilities_request();
  std::vector<double> samples;
  // Room for 65,536 samples, so that the vector seldom has to grow inside the loop.
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!client.send_binary(request)) state.SkipWithError("send failed");
    auto reply = client.read();
    if (!reply || reply->kind != ws::MessageKind::Binary) state.SkipWithError("no reply");
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(reply);
  }
  (void)client.send_close(1000);
  state.SetItemsProcessed(state.iterations());
  std::sort(samples.begin(), samples.end());
  // For an even count this is the upper of the two middle values: index 2 of 4 samples.
  const double median = samples.empty() ? 0.0 : samples[samples.size() / 2];
  // Counters are summed over threads unless told otherwise; eight medians of 100 us would show as
  // 800 without the averaging flag. The request rate below does want the sum.
  state.counters["median_rtt_us"] = benchmark::Counter(median, benchmark::Counter::kAvgThreads);
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
  std::lock_guard guard(summary_lock);
  const std::string key = std::string(subject) + "/" + std::to_string(state.threads());
  auto& [iterations, slowest] = medians_us[key];
  // The library may call this function again with more iterations until the minimum time is met. A
  // longer run replaces the entry, and threads with an equal count keep the larger median: 1,000
  // iterations at 55 us, then 20,000 at 48 and 52 us, leave 52.
  if (state.iterations() > iterations) {
    iterations = state.iterations();
    slowest = median;
  } else if (state.iterations() == iterations) {
    slowest = std::max(slowest, median);
  }
}

// The link's own work per request without sockets: decode, route, serve, encode.
class OneRequestSocket final : public link::MessageSocket {
 public:
  explicit OneRequestSocket(const std::vector<std::uint8_t>& request) : request_(request) {}
  std::int64_t remaining = 0;
  std::expected<link::Message, link::SocketError> read() override {
    // With `remaining` at 1000, the first 1000 reads return the request and the next one returns
    // the close that ends the serving loop.
    if (remaining-- <= 0) return link::Message{link::Message::Kind::Close, {}, std::nullopt};
    return link::Message{link::Message::Kind::Binary, request_, std::nullopt};
  }
  std::expected<void, link::SocketError> write_binary(std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
  std::expected<void, link::SocketError> write_close(const link::CloseFrame&) override { return {}; }
  std::expected<void, link::SocketError> flush() override { return {}; }

 private:
  // A reference, so the request has to outlive the socket.
  const std::vector<std::uint8_t>& request_;
};

void BM_LinkInProcess(benchmark::State& state) {
  const std::vector<std::uint8_t> request = capabilities_request();
  const auto clock = std::make_shared<const clock::MonotonicClock>();
  OneRequestSocket socket(request);
  for (auto _ : state) {
    state.PauseTiming();
    // The previous pass left the counter below zero, so without a refill the next one would close
    // at once and serve nothing.
    socket.remaining = 1000;
    state.ResumeTiming();
    (void)link::serve_connection_full(socket, clock, link::TimelineMode::stepped(), link::ConnectionConfig{});
  }
  // One iteration is 1000 requests plus opening and closing the link, so the time per request is
  // the iteration time divided by 1000.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LinkInProcess);

// Baseline: the WebSocket layer echoing the request, in this process.
void BM_RawWebSocketEcho(benchmark::State& state) { round_trips(state, echo_server().port(), "raw"); }
// The link in this process (same threads and sockets as the echo).
void BM_LinkInProcessServer(benchmark::State& state) { round_trips(state, link_server().port(), "link-in-process"); }
// The stepped engine host program.
void BM_SteppedHostCapabilities(benchmark::State& state) { round_trips(state, host_program().port(), "link"); }

// Real time is needed because the server works in other threads or another process: the client's
// CPU time would leave out the wait for the reply.
BENCHMARK(BM_RawWebSocketEcho)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LinkInProcessServer)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SteppedHostCapabilities)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawWebSocketEcho)->UseRealTime()->MinTime(1.0)->Threads(8);
BENCHMARK(BM_LinkInProcessServer)->UseRealTime()->MinTime(1.0)->Threads(8);
BENCHMARK(BM_SteppedHostCapabilities)->UseRealTime()->MinTime(1.0)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nsummary: median round trip (slowest thread) against the raw WebSocket echo; target ratio <= 1.20\n");
  // These counts must match the thread counts registered above, since they form the keys.
  for (int threads : {1, 8}) {
    const std::string n = std::to_string(threads);
    // A benchmark that was filtered out has no entry; `[]` then adds a zero one, and the ratio
    // prints as 0 instead of dividing by zero. With raw at 50 us and link at 58 us it is 1.160.
    const double raw = medians_us["raw/" + n].second;
    for (const char* subject : {"link-in-process", "link"}) {
      const double link = medians_us[std::string(subject) + "/" + n].second;
      std::printf("  %d connection(s): raw %.1f us, %s %.1f us, ratio %.3f\n", threads, raw, subject, link,
                  raw > 0 ? link / raw : 0.0);
    }
  }
  return 0;
}
