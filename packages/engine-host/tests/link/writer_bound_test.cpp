// Audio mode's outgoing queue under a slow reader, over real loopback sockets: the
// connection thread stops reading past the queue's byte bound, and a frame the peer does
// not take whole within its deadline ends the connection, however steadily the peer
// reads a few bytes now and then. The next connection is served as usual.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <thread>

#include "driven.hpp"
#include "host_services.hpp"
#include "support/call_payload.hpp"
#include "support/link_server.hpp"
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

constexpr std::chrono::seconds kReadDeadline{60};
// A small bound for the test: two replies of kReplyBytes do not fit.
constexpr std::size_t kBound = 3u << 20;
constexpr std::size_t kFrames = 1u << 18;  // one mono float plane: a 1 MiB reply
constexpr std::size_t kReplyBytes = kFrames * sizeof(float);
constexpr int kRequests = 40;

WireFrame req(std::uint64_t id, Payload payload) {
  return WireFrame{id, std::move(payload), WireStream::Engine, std::nullopt, WireFrameType::Req};
}

WireFrame get_pcm(std::uint64_t id) {
  return req(id,
             call("sources", "getPcm",
                  Payload::array({"s", Payload::object({{"startFrame", 0.0},
                                                        {"frameCount", static_cast<double>(kFrames)}})})));
}

TEST(WriterBound, ASlowReaderStopsTheReadingAndEndsItsConnection) {
  auto listener = ws::Listener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = *listener->port();
  const auto clock = std::make_shared<const clock::MonotonicClock>();
  const link::ConnectionConfig config = host_services::connection_config(std::nullopt, nullptr);
  const std::shared_ptr<outbound::Outbound> queues[2] = {std::make_shared<outbound::Outbound>(1024, kBound),
                                                         std::make_shared<outbound::Outbound>(1024, kBound)};
  std::optional<LinkFault> faults[2];
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      auto stream = listener->accept();
      if (!stream) return;
      auto driven = std::make_shared<driven::Driven>(queues[i], render_share::RenderShare::make(48'000, 2));
      faults[i] = writer::serve_driven_connection_full(std::move(*stream), clock, driven, config);
    }
  });
  const std::shared_ptr<outbound::Outbound>& first_queue = queues[0];

  {
    link_test::FrameClient slow(port, kReadDeadline);
    // A small receive buffer keeps the kernel from taking in much of what is sent.
    const int small = 16'384;
    ASSERT_EQ(::setsockopt(slow.connection().socket().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    slow.send(req(
        1, call("sources", "register",
                Payload::array({"s", Payload::object({{"channels", Payload::array({Payload(
                                                                       payload::F32Array(kFrames, 0.25F))})},
                                                      {"sampleRate", 48000.0}})}))));
    auto registered = slow.receive();
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->frame_type, WireFrameType::Res);
    // Forty requests of 1 MiB replies, then a few bytes read every 50 ms, until the
    // host gives up on the connection (its queue closes): far slower than a whole
    // frame's deadline allows, though never stalled for the 5 s of a write timeout.
    for (int i = 0; i < kRequests; ++i) slow.send(get_pcm(2 + i));
    ASSERT_TRUE(slow.connection().socket().set_read_timeout(std::chrono::milliseconds(50)));
    const auto give_up = std::chrono::steady_clock::now() + kReadDeadline;
    std::uint8_t bytes[2048];
    while (!first_queue->closed()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the host never ended the slow connection";
      const ssize_t n = ::recv(slow.connection().socket().fd(), bytes, sizeof bytes, 0);
      if (n == 0) break;  // the host shut the connection down
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  {
    link_test::FrameClient next(port, kReadDeadline);
    next.send(req(1, call("engine", "queryCapabilities")));
    auto reply = next.receive();
    ASSERT_TRUE(reply) << "the next connection is answered";
    EXPECT_EQ(reply->frame_type, WireFrameType::Res);
    (void)next.connection().send_close(ws::close_code::kNormal, "");
    while (next.receive()) {
    }
  }
  server.join();

  ASSERT_TRUE(faults[0]);
  EXPECT_FALSE(faults[0]->is_protocol()) << faults[0]->debug();
  EXPECT_FALSE(faults[0]->is_closed()) << faults[0]->debug();
  ASSERT_TRUE(faults[1]);
  EXPECT_TRUE(faults[1]->is_closed()) << faults[1]->debug();
  // The reader stopped past the bound: at most the bound plus one reply ever waited.
  EXPECT_GE(first_queue->reader_pauses(), 1U);
  EXPECT_LE(first_queue->peak_bytes(), kBound + kReplyBytes + 4096);
  EXPECT_GT(first_queue->peak_bytes(), kBound);
}

// The time of one frame: the write timeout plus its payload at 1 MiB/s.
TEST(WriterBound, AFramesTimeGrowsWithItsSize) {
  using std::chrono::seconds;
  EXPECT_EQ(writer::kFrameTime.for_bytes(0), seconds(5));
  EXPECT_EQ(writer::kFrameTime.for_bytes(1u << 20), seconds(6));
  EXPECT_EQ(writer::kFrameTime.for_bytes(256u << 20), seconds(261));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
