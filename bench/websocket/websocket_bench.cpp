// The project's WebSocket layer against references, over loopback TCP:
//  - round trip of a 64-byte binary message: our client and echo server, beside a
//    Boost.Beast client and echo server built here (median and p99; target ours <= 1.2x);
//  - one 16 MiB binary message from client to server (masked, as every client frame
//    is), beside a plain TCP transfer of the same bytes (target throughput >= 0.7x).
// The summary at the end prints the ratios.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "websocket.hpp"

namespace {

namespace ws = tarvik_platform::websocket;
namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmall = 64;
constexpr std::size_t kLarge = 16u << 20;
constexpr int kRoundTrips = 20000;

struct Stats {
  double median_us = 0;
  double p99_us = 0;
};
Stats g_ours, g_beast;
double g_ws_large_s = 0, g_tcp_large_s = 0;

Stats summarize(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Our echo server on its own thread, one connection.
std::uint16_t start_our_echo(bool ack_only) {
  auto listener = ws::Listener::bind_loopback();
  const auto port = *listener->port();
  std::thread([l = std::move(*listener), ack_only]() mutable {
    auto s = l.accept();
    (void)s->set_no_delay(true);
    auto c = ws::Connection::accept(std::move(*s), ws::engine_host_settings());
    if (!c) return;
    const std::uint8_t ack = 1;
    for (;;) {
      auto m = c->read();
      if (!m || m->kind == ws::MessageKind::Close) break;
      if (ack_only ? !c->send_binary({&ack, 1}) : !c->send_binary(m->data)) break;
    }
    c->socket().close_gracefully();
  }).detach();
  return port;
}

void BM_RoundTrip_Ours(benchmark::State& state) {
  const auto port = start_our_echo(false);
  auto socket = *ws::Socket::connect_loopback(port);
  (void)socket.set_no_delay(true);
  auto c = *ws::Connection::connect(std::move(socket), ws::Settings{});
  std::vector<std::uint8_t> msg(kSmall, 7);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)c.send_binary(msg);
    auto back = c.read();
    benchmark::DoNotOptimize(back);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (void)c.send_close(1000);
  (void)c.read();
  g_ours = summarize(samples);
  state.counters["median_us"] = g_ours.median_us;
  state.counters["p99_us"] = g_ours.p99_us;
}

void BM_RoundTrip_Beast(benchmark::State& state) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    tcp::socket s(ioc);
    acceptor.accept(s);
    s.set_option(tcp::no_delay(true));
    beast::websocket::stream<tcp::socket> w(std::move(s));
    w.binary(true);
    w.accept();
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      w.read(buffer, ec);
      if (ec) break;
      w.write(buffer.data(), ec);
      if (ec) break;
      buffer.consume(buffer.size());
    }
  });
  tcp::socket cs(ioc);
  cs.connect({asio::ip::make_address("127.0.0.1"), port});
  cs.set_option(tcp::no_delay(true));
  beast::websocket::stream<tcp::socket> client(std::move(cs));
  client.binary(true);
  client.handshake("127.0.0.1", "/");
  std::vector<std::uint8_t> msg(kSmall, 7);
  beast::flat_buffer buffer;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    client.write(asio::buffer(msg));
    client.read(buffer);
    buffer.consume(buffer.size());
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  beast::error_code ec;
  client.close(beast::websocket::close_code::normal, ec);
  server.join();
  g_beast = summarize(samples);
  state.counters["median_us"] = g_beast.median_us;
  state.counters["p99_us"] = g_beast.p99_us;
}

void BM_Large_WebSocket(benchmark::State& state) {
  const auto port = start_our_echo(true);
  auto c = *ws::Connection::connect(*ws::Socket::connect_loopback(port), ws::Settings{.max_message_size = kLarge * 2,
                                                                                       .max_frame_size = kLarge * 2});
  std::vector<std::uint8_t> msg(kLarge, 3);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)c.send_binary(msg);
    auto ack = c.read();
    benchmark::DoNotOptimize(ack);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  (void)c.send_close(1000);
  (void)c.read();
  g_ws_large_s = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLarge));
}

void BM_Large_PlainTcp(benchmark::State& state) {
  auto listener = *ws::Listener::bind_loopback();
  const auto port = *listener.port();
  std::thread server([&] {
    auto s = *listener.accept();
    std::vector<std::uint8_t> buf(kLarge);
    for (;;) {
      std::size_t got = 0;
      while (got < kLarge) {
        const ssize_t n = ::recv(s.fd(), buf.data() + got, kLarge - got, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      const std::uint8_t ack = 1;
      if (::send(s.fd(), &ack, 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  auto c = *ws::Socket::connect_loopback(port);
  std::vector<std::uint8_t> msg(kLarge, 3);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::size_t sent = 0;
    while (sent < kLarge) {
      const ssize_t n = ::send(c.fd(), msg.data() + sent, kLarge - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::uint8_t ack;
    benchmark::DoNotOptimize(::recv(c.fd(), &ack, 1, 0));
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  c.reset();
  server.join();
  g_tcp_large_s = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLarge));
}

BENCHMARK(BM_RoundTrip_Ours)->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_Beast)->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Large_WebSocket)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Large_PlainTcp)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nround trip of %zu bytes: ours median %.1f us, p99 %.1f us; Beast median %.1f us, p99 %.1f us\n",
              kSmall, g_ours.median_us, g_ours.p99_us, g_beast.median_us, g_beast.p99_us);
  std::printf("ratio ours/Beast: median %.2f, p99 %.2f (target <= 1.2)\n", g_ours.median_us / g_beast.median_us,
              g_ours.p99_us / g_beast.p99_us);
  std::printf("16 MiB message: WebSocket %.2f ms (%.0f MiB/s), plain TCP %.2f ms (%.0f MiB/s)\n", g_ws_large_s * 1e3,
              16.0 / g_ws_large_s, g_tcp_large_s * 1e3, 16.0 / g_tcp_large_s);
  std::printf("throughput ratio WebSocket/TCP: %.2f (target >= 0.7)\n", g_tcp_large_s / g_ws_large_s);
  return 0;
}
