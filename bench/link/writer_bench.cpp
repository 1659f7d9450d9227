// Audio mode's outgoing path and pump.
//
// Writer: 4 producer threads publish event frames into an `Outbound`; the writer loop
// ("engine-host-writer"'s body) sends them to a loopback client that decodes each one.
// Baseline in the same run: one thread writing the same encoded frames straight to the
// socket. Reported: events per second of each, their ratio (target >= 0.8) and the 99th
// percentile from publication to receipt.
//
// Pump: one tick with 64 track meters, 64 send meters and 64 telemetry slots watched,
// as a share of its 16 ms period (target <= 2%).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driven.hpp"
#include "pump.hpp"
#include "websocket.hpp"
#include "wire.hpp"
#include "writer.hpp"

namespace {

namespace ws = tarvik_platform::websocket;
using namespace tarvik_engine_host;
using payload::Payload;
using Clock = std::chrono::steady_clock;

constexpr int kProducers = 4;
constexpr int kEventsPerProducer = 5'000;
constexpr int kEvents = kProducers * kEventsPerProducer;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A metronome-sized event stamped with its publication time.
Payload stamped_event(int producer, int n) {
  return Payload::object({{"type", "metronome-beat"},
                          {"producer", producer},
                          {"n", n},
                          {"sentNs", static_cast<double>(now_ns())}});
}

struct Pair {
  ws::Connection server;
  ws::Connection client;
};

Pair connected_pair() {
  auto listener = ws::Listener::bind_loopback();
  std::optional<ws::Connection> server;
  std::thread accept([&] {
    auto socket = listener->accept();
    (void)socket->set_no_delay(true);
    server.emplace(std::move(*ws::Connection::accept(std::move(*socket), writer::reader_settings())));
  });
  auto client = ws::Connection::connect(std::move(*ws::Socket::connect_loopback(*listener->port())),
                                        ws::engine_host_settings());
  accept.join();
  return Pair{std::move(*server), std::move(*client)};
}

// Client side: reads `count` frames; returns each one's latency in ns.
std::vector<std::int64_t> receive(ws::Connection& client, int count) {
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(count));
  while (static_cast<int>(latencies.size()) < count) {
    auto message = client.read();
    if (!message) break;
    if (message->kind != ws::MessageKind::Binary) continue;
    auto frame = wire::decode_frame(message->data);
    latencies.push_back(now_ns() - static_cast<std::int64_t>(*frame->payload.get("sentNs")->as_number()));
  }
  return latencies;
}

std::int64_t p99(std::vector<std::int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

double g_writer_rate = 0;
double g_direct_rate = 0;

void BM_OutboundWriter(benchmark::State& state) {
  std::int64_t latency = 0;
  for (auto _ : state) {
    Pair pair = connected_pair();
    auto writer_socket = pair.server.writer();
    auto queue = std::make_shared<outbound::Outbound>(1024);
    std::thread writer([&] { writer::write_loop(*queue, *writer_socket); });
    const auto start = Clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int n = 0; n < kEventsPerProducer; ++n) {
          // Connection-thread style: never dropped (the bounded publish would drop
          // under a burst, which is its purpose, not a cost).
          queue->send(outbound::Outgoing{outbound::Outgoing::Event{stamped_event(p, n)}});
        }
      });
    }
    const auto latencies = receive(pair.client, kEvents);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : producers) t.join();
    queue->close();
    writer.join();
    state.SetIterationTime(seconds);
    g_writer_rate = kEvents / seconds;
    latency = p99(latencies);
  }
  state.counters["events_per_s"] = g_writer_rate;
  state.counters["p99_us"] = static_cast<double>(latency) / 1000.0;
  if (g_direct_rate > 0) state.counters["ratio_to_direct"] = g_writer_rate / g_direct_rate;
}

void BM_DirectSocketWrites(benchmark::State& state) {
  std::int64_t latency = 0;
  for (auto _ : state) {
    Pair pair = connected_pair();
    const auto start = Clock::now();
    std::thread producer([&] {
      for (int n = 0; n < kEvents; ++n) {
        wire::WireFrame frame;
        frame.payload = stamped_event(n % kProducers, n);
        frame.channel = wire::EngineChannel::Events;
        frame.frame_type = wire::WireFrameType::Post;
        (void)pair.server.send_binary(wire::encode_frame(frame));
      }
    });
    const auto latencies = receive(pair.client, kEvents);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    producer.join();
    state.SetIterationTime(seconds);
    g_direct_rate = kEvents / seconds;
    latency = p99(latencies);
  }
  state.counters["events_per_s"] = g_direct_rate;
  state.counters["p99_us"] = static_cast<double>(latency) / 1000.0;
}

BENCHMARK(BM_DirectSocketWrites)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OutboundWriter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PumpTick(benchmark::State& state) {
  auto share = render_share::RenderShare::make(48'000, 2);
  auto d = driven::build(1024, share).first;
  auto ids = std::make_shared<program_slot::SharedMeterIds>();
  program_slot::MeterIds table;
  table.master_id = "master";
  table.track_layout_id = table.send_layout_id = table.telemetry_layout_id = 1;
  for (int i = 0; i < 64; ++i) {
    const std::string n = std::to_string(i);
    table.track_ids.push_back("track-" + n);
    table.send_edges.push_back({"track-" + n, "bus-" + n});
    table.telemetry_ids.push_back({"track-" + n, "fx-" + n, effect_telemetry_layout::EffectTelemetryKind::Peak});
  }
  ids->replace(table);
  render_share::MeterSnapshot meters;
  meters.layout_id = 1;
  for (auto& r : meters.records) r = {0.5F, 0.5F, 0.25F, 0.25F};
  share->publish_track_meters(meters);
  render_share::SendSnapshot sends;
  sends.layout_id = 1;
  sends.watch_generation = 1;
  share->publish_send_meters(sends);
  render_share::TelemetrySnapshot telemetry;
  telemetry.layout_id = 1;
  telemetry.watch_generation = 1;
  share->publish_telemetry(telemetry);
  share->store_send_watch((std::uint64_t{1} << 32) | 1);
  share->store_telemetry_watch((1U << 1) | 1U);
  pump::Pump pump(std::make_shared<driven::DrivenTick>(d), share, std::make_shared<clock::MonotonicClock>(),
                  d->outbound, ids);
  const auto start = Clock::now();
  for (auto _ : state) pump.tick();  // the latest-value slots replace, so nothing piles up
  const double per_tick = std::chrono::duration<double>(Clock::now() - start).count() /
                          static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["pct_of_16ms_period"] = per_tick / 0.016 * 100.0;
}
BENCHMARK(BM_PumpTick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
