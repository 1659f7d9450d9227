// Audio-mode serving over real loopback sockets: the handshake deadline, the writer
// thread that alone writes, pongs and closes through the queue, transport posts on the
// driven timeline, a peer that stops reading, and no thread or descriptor left behind.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "driven.hpp"
#include "host_services.hpp"
#include "named_thread.hpp"
#include "support/call_payload.hpp"
#include "wire.hpp"
#include "writer.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
namespace ws = tarvik_platform::websocket;
using link::LinkFault;
using payload::Payload;
using tarvik_test::call;
using wire::WireFrame;
using wire::WireFrameType;
using wire::WireStream;

// Audio mode's listener in miniature: one connection at a time, each with a driven
// transport of its own over a 48 kHz render share, served on the accepting thread.
class AudioServer {
 public:
  // `concurrent`: each connection on a thread of its own (for many clients at once).
  explicit AudioServer(bool concurrent = false)
      : clock_(std::make_shared<const clock::MonotonicClock>()),
        config_(host_services::connection_config(std::nullopt, nullptr)) {
    auto listener = ws::Listener::bind_loopback();
    if (!listener) throw std::runtime_error(listener.error().message());
    port_ = *listener->port();
    listen_fd_ = listener->fd();
    acceptor_ = std::thread([this, concurrent, l = std::move(*listener)]() mutable {
      for (;;) {
        auto socket = l.accept();
        if (!socket) return;
        auto serve = [this](ws::Socket stream) {
          auto driven = driven::build(1024, render_share::RenderShare::make(48'000, 2)).first;
          {
            std::lock_guard guard(lock_);
            driven_ = driven;
          }
          LinkFault fault = writer::serve_driven_connection_full(std::move(stream), clock_, driven, config_);
          std::lock_guard guard(lock_);
          faults_.push_back(std::move(fault));
          changed_.notify_all();
        };
        if (!concurrent) {
          serve(std::move(*socket));
          continue;
        }
        std::lock_guard guard(lock_);
        connections_.emplace_back(serve, std::move(*socket));
      }
    });
  }
  ~AudioServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    settle();
  }
  // Joins the connection threads of a concurrent server that have been started.
  void settle() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(lock_);
      threads.swap(connections_);
    }
    for (std::thread& t : threads) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::shared_ptr<driven::Driven> driven() {
    std::lock_guard guard(lock_);
    return driven_;
  }
  // The fault that ended the n-th connection (0-based), waiting up to `wait`.
  std::optional<LinkFault> fault(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, wait, [&] { return faults_.size() > n; });
    if (faults_.size() <= n) return std::nullopt;
    return faults_[n];
  }

 private:
  std::shared_ptr<const clock::MonotonicClock> clock_;
  const link::ConnectionConfig config_;  // outlives every connection thread
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<LinkFault> faults_;
  std::shared_ptr<driven::Driven> driven_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

ws::Connection connect_client(std::uint16_t port) {
  auto socket = ws::Socket::connect_loopback(port);
  if (!socket) throw std::runtime_error(socket.error().message());
  auto connection = ws::Connection::connect(std::move(*socket), ws::engine_host_settings(), "/",
                                            {{"Origin", "http://localhost:44631"}});
  if (!connection) throw std::runtime_error(connection.error().message());
  return std::move(*connection);
}

void send_frame(ws::Connection& client, const WireFrame& frame) {
  ASSERT_TRUE(client.send_binary(wire::encode_frame(frame)));
}

WireFrame read_frame(ws::Connection& client) {
  for (;;) {
    auto message = client.read();
    if (!message) throw std::runtime_error("read: " + message.error().message());
    if (message->kind != ws::MessageKind::Binary) continue;
    auto frame = wire::decode_frame(message->data);
    if (!frame) throw std::runtime_error("undecodable frame");
    return std::move(*frame);
  }
}

// The next close frame the host sent, skipping frames before it.
ws::Message read_close(ws::Connection& client) {
  for (;;) {
    auto message = client.read();
    if (!message) throw std::runtime_error("read: " + message.error().message());
    if (message->kind == ws::MessageKind::Close) return std::move(*message);
  }
}

// After the host's close: the stream ends without a further byte (one close per side).
void expect_stream_ends(ws::Connection& client) {
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(client.socket().fd(), &byte, 1, 0), 0);
}

// ---- endings -------------------------------------------------------------------------

struct Ending {
  const char* name;
  void (*act)(ws::Connection&);
  std::optional<std::uint16_t> close_code;  // of the host's close frame
  const char* fault;                        // the debug form of the fault that ended serving
};

class WriterEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(WriterEnding, EveryEndGetsExactlyOneCloseFromTheWriter) {
  const Ending& e = GetParam();
  AudioServer server;
  ws::Connection client = connect_client(server.port());
  e.act(client);
  const ws::Message close = read_close(client);
  EXPECT_EQ(close.close_code, e.close_code);
  if (e.close_code) {
    EXPECT_EQ(close.text(), "protocol-fault");
  }
  expect_stream_ends(client);
  const auto fault = server.fault(0);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->debug(), e.fault);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterEnding,
    ::testing::Values(
        Ending{"TextMessage", [](ws::Connection& c) { ASSERT_TRUE(c.send_text("{}")); }, 4000,
               R"(Protocol(Protocol("engine frames are binary; a text message is a protocol fault")))"},
        Ending{"PeerProtocolFault", [](ws::Connection& c) { ASSERT_TRUE(c.send_close(4000, "whatever")); }, 4000,
               R"(Protocol(Protocol("peer closed with protocol-fault")))"},
        Ending{"UndecodableFrame", [](ws::Connection& c) { ASSERT_TRUE(c.send_binary(std::vector<std::uint8_t>{1, 2})); },
               4000, "Protocol(Truncated)"},
        Ending{"NormalClose", [](ws::Connection& c) { ASSERT_TRUE(c.send_close(1000)); }, std::nullopt,
               "Closed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- writes happen on the writer thread ----------------------------------------------

std::mutex probe_lock;
std::thread::id probe_test_thread;
std::vector<std::string> probe_writers;

void record_writer() {
  if (std::this_thread::get_id() == probe_test_thread) return;  // the client's own writes
  std::lock_guard guard(probe_lock);
  probe_writers.push_back(tarvik_common::named_thread::current_name());
}

TEST(Writer, APingAfterARequestIsAnsweredAfterTheReplyAndOnlyTheWriterWrites) {
  probe_test_thread = std::this_thread::get_id();  // before the server's threads start
  probe_writers.clear();
  AudioServer server;
  ws::testing::set_frame_write_probe(&record_writer);
  ws::Connection client = connect_client(server.port());

  send_frame(client, WireFrame{1, call("engine", "queryCapabilities"), WireStream::Engine, std::nullopt,
                               WireFrameType::Req});
  const std::vector<std::uint8_t> data{'a', 'b', 'c'};
  ASSERT_TRUE(client.send_ping(data));
  const WireFrame reply = read_frame(client);
  EXPECT_EQ(reply.id, 1u);
  EXPECT_EQ(reply.frame_type, WireFrameType::Res);
  auto pong = client.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, ws::MessageKind::Pong);
  EXPECT_EQ(pong->data, data);
  ASSERT_TRUE(client.send_close(1000));
  (void)read_close(client);
  ASSERT_TRUE(server.fault(0));
  ws::testing::set_frame_write_probe(nullptr);

  std::lock_guard guard(probe_lock);
  EXPECT_GE(probe_writers.size(), 3u);  // reply, pong, close
  for (const std::string& name : probe_writers) EXPECT_EQ(name, writer::kWriterThreadName);
}

// ---- the driven timeline through the link --------------------------------------------

TEST(Writer, TransportPostsAndAdvanceClockOnADrivenTimeline) {
  AudioServer server;
  ws::Connection client = connect_client(server.port());
  send_frame(client, WireFrame{std::nullopt, call("transport", "play"), WireStream::Engine, wire::EngineChannel::Sync,
                               WireFrameType::Post});
  const WireFrame correspondence = read_frame(client);
  EXPECT_EQ(*correspondence.payload.get("type"), Payload("clock-correspondence"));
  EXPECT_EQ(*correspondence.payload.get("rate"), Payload(1));
  EXPECT_EQ(*read_frame(client).payload.get("type"), Payload("transport-state"));
  EXPECT_TRUE(server.driven()->share->playing());

  send_frame(client, WireFrame{9, Payload::object({{"kind", "advanceClock"}, {"seconds", 1.0}}), WireStream::Control,
                               std::nullopt, WireFrameType::Req});
  const WireFrame refused = read_frame(client);
  EXPECT_EQ(refused.id, 9u);
  EXPECT_EQ(refused.frame_type, WireFrameType::Err);
  EXPECT_EQ(refused.payload, Payload::object({{"message", std::string(driven::kAdvanceUnavailable)}}));
}

// ---- misbehaving peers ---------------------------------------------------------------

TEST(Writer, AClientThatSendsNothingIsClosedAfterFiveSecondsAsANormalEnd) {
  AudioServer server;
  auto socket = ws::Socket::connect_loopback(server.port());
  ASSERT_TRUE(socket);
  // The close is awaited for a minute at most (recv then fails instead of returning 0).
  ASSERT_TRUE(socket->set_read_timeout(std::chrono::seconds(60)));
  const auto start = std::chrono::steady_clock::now();
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(socket->fd(), &byte, 1, 0), 0) << "the server's close within a minute";
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  const auto fault = server.fault(0);
  ASSERT_TRUE(fault);
  // A handshake cut short by the client's silence is no fault.
  EXPECT_EQ(*fault, LinkFault(LinkFault::Closed{}));
}

TEST(Writer, APeerThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  AudioServer server;
  ws::Connection client = connect_client(server.port());  // never reads again
  // A small receive buffer keeps the kernel from taking in all that is sent.
  const int small = 65'536;
  ASSERT_EQ(::setsockopt(client.socket().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto driven = server.driven();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; ++i) {
    driven->outbound->send(outbound::Outgoing{outbound::Outgoing::Event{Payload(payload::Bytes(1 << 20, 7))}});
  }
  // Each write that makes no progress for 5 s fails; the kernel's buffers may still take
  // a little of the stream between such writes, so allow a few of them.
  const auto fault = server.fault(0, std::chrono::seconds(30));
  ASSERT_TRUE(fault);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_FALSE(fault->is_protocol()) << fault->debug();
  EXPECT_FALSE(driven->outbound->publish(Payload::object({{"type", "late"}})));  // the queue is closed
  EXPECT_EQ(driven->outbound->dropped(), 0u);
}

TEST(Writer, AMessageOverTheLimitEndsWithASocketFault) {
  AudioServer server;
  ws::Connection client = connect_client(server.port());
  // A masked binary frame header announcing 269,484,033 bytes.
  const std::uint64_t length = 269'484'033;
  std::vector<std::uint8_t> header{0x82, 0xFF};
  for (int i = 7; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  header.insert(header.end(), {1, 2, 3, 4});
  ASSERT_EQ(::send(client.socket().fd(), header.data(), header.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(header.size()));
  const auto fault = server.fault(0);
  ASSERT_TRUE(fault);
  EXPECT_TRUE(std::holds_alternative<LinkFault::Socket>(fault->value())) << fault->debug();
}

// ---- nothing left behind -------------------------------------------------------------

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// One client of the leak check, ending its connection in one of four ways (mostly the
// cheap ones: a masked client frame costs the client a large buffer).
void connect_and_end(std::uint16_t port, std::size_t i) {
  switch (i % 10 < 2 ? i % 10 : 2 + i % 2) {
    case 0: {
      ws::Connection client = connect_client(port);
      ASSERT_TRUE(client.send_close(1000));
      (void)read_close(client);
      break;
    }
    case 1: {
      ws::Connection client = connect_client(port);
      ASSERT_TRUE(client.send_text("x"));
      (void)read_close(client);
      break;
    }
    case 2: {
      ws::Connection client = connect_client(port);  // dropped without a close
      break;
    }
    default: {
      auto socket = ws::Socket::connect_loopback(port);  // half a handshake, then gone
      ASSERT_TRUE(socket);
      const char half[] = "GET / HTTP/1.1\r\nHost: x\r\n";
      ASSERT_GT(::send(socket->fd(), half, sizeof half - 1, MSG_NOSIGNAL), 0);
      break;
    }
  }
}

TEST(Writer, AThousandConnectionsLeaveNoThreadOrDescriptor) {
  AudioServer server(true);
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t fds = entries("/proc/self/fd");
  constexpr std::size_t kConnections = 1000;
  constexpr std::size_t kClients = 8;
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (std::size_t i = c; i < kConnections; i += kClients) connect_and_end(server.port(), i);
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(server.fault(kConnections - 1, std::chrono::seconds(30)));
  server.settle();
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
