// The engine host against hostile frames over real sockets: a frame whose binary
// references overlap, and peer text of any size in the diagnostic a fault leaves, each
// end the connection that sent them while another connection is still served; lines a
// peer can cause once per connection come at most once a second.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_host.hpp"
#include "support/call_payload.hpp"
#include "support/host_process.hpp"
#include "support/line_capture.hpp"
#include "support/link_server.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
namespace ws = tarvik_platform::websocket;
using teh::payload::Payload;
using teh::wire::WireFrame;
using teh::wire::WireFrameType;
using teh::wire::WireStream;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kReadDeadline{60};

// A message with the given envelope text and binary section, laid out as the page does.
Bytes message(std::string_view envelope, const Bytes& section = {}) {
  Bytes out = {0x54, 0x56, 0x01, 0x00};
  const auto length = static_cast<std::uint32_t>(envelope.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), envelope.begin(), envelope.end());
  out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  out.insert(out.end(), section.begin(), section.end());
  out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  return out;
}

WireFrame capabilities(std::uint64_t id) {
  return WireFrame{id, tarvik_test::call("engine", "queryCapabilities"), WireStream::Engine, std::nullopt,
                   WireFrameType::Req};
}

// The connection is closed by the host with 4000 "protocol-fault".
void expect_protocol_fault(link_test::FrameClient& client) {
  EXPECT_FALSE(client.receive());
  ASSERT_TRUE(client.last());
  EXPECT_EQ(client.last()->close_code, std::optional<std::uint16_t>(4000));
  EXPECT_EQ(client.last()->text(), "protocol-fault");
}

// The other connection is still answered.
void expect_served(link_test::FrameClient& client, std::uint64_t id) {
  client.send(capabilities(id));
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, id);
  EXPECT_EQ(reply->frame_type, WireFrameType::Res);
}

TEST(HostileInputHost, OverlappingBinaryReferencesEndOnlyThatConnection) {
  tarvik_test::HostProcess host({});
  link_test::FrameClient a(host.port(), kReadDeadline);
  link_test::FrameClient b(host.port(), kReadDeadline);
  // Sixty references to one 1 MiB block.
  std::string refs;
  for (int i = 0; i < 60; ++i)
    refs += std::string(i == 0 ? "" : ",") + R"({"$b":{"k":"u8","o":0,"n":1048576}})";
  b.send_bytes(message(R"({"s":"engine","t":"req","id":1,"p":{"kind":"call","surface":"engine",)"
                       R"("method":"queryCapabilities","args":[)" +
                           refs + "]}}",
                       Bytes(1u << 20, 9)));
  expect_protocol_fault(b);
  expect_served(a, 2);
  EXPECT_EQ(host.next_err_line(), tarvik_test::processor_form_line());
  EXPECT_EQ(
      host.next_err_line(),
      "engine-host: connection ended: Protocol(Protocol(\"binary references overlap: a byte of the binary "
      "section is named twice\"))");
}

TEST(HostileInputHost, PeerTextInAFaultLineIsCutToItsFirstBytesAndLength) {
  tarvik_test::HostProcess host({});
  link_test::FrameClient a(host.port(), kReadDeadline);
  link_test::FrameClient b(host.port(), kReadDeadline);
  b.send_bytes(message(R"({"s":")" + std::string(1'000'000, 'x') + R"(","t":"post"})"));
  expect_protocol_fault(b);
  expect_served(a, 1);
  EXPECT_EQ(host.next_err_line(), tarvik_test::processor_form_line());
  EXPECT_EQ(host.next_err_line(), "engine-host: connection ended: Protocol(Protocol(\"unknown wire stream: " +
                                      std::string(256, 'x') + "... (1000000 bytes)\"))");
}

// Forty connections in a row end with a protocol fault, each served as the stepped
// host's connection thread serves it: their lines come at most once a second (all on
// this process's clock, between the first connection and the last one's end), and a
// printed line tells how many were held back.
TEST(HostileInputHost, FaultLinesOfManyConnectionsComeAtMostOnceASecond) {
  teh::test_support::LineCapture lines;
  auto listener = ws::Listener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = *listener->port();
  const auto clock = std::make_shared<const teh::clock::MonotonicClock>();
  constexpr int kFaulty = 40;
  const auto start = std::chrono::steady_clock::now();
  std::thread server([&] {
    for (int i = 0; i < kFaulty + 1; ++i) {
      auto stream = listener->accept();
      if (!stream) return;
      teh::serve_stepped(std::move(*stream), clock, std::nullopt, nullptr);
    }
  });
  for (int i = 0; i < kFaulty; ++i) {
    link_test::FrameClient faulty(port, kReadDeadline);
    faulty.send_text("{}");
    expect_protocol_fault(faulty);
  }
  {
    link_test::FrameClient last(port, kReadDeadline);
    expect_served(last, 1);
    (void)last.connection().send_close(ws::close_code::kNormal, "");
    while (last.receive()) {
    }
  }
  server.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string fault =
      "engine-host: connection ended: Protocol(Protocol(\"engine frames are binary; a text "
      "message is a protocol fault\"))";
  std::size_t printed = 0;
  for (const std::string& line : lines.lines()) {
    if (!line.starts_with(fault)) continue;
    ++printed;
    const std::string rest = line.substr(fault.size());
    EXPECT_TRUE(rest.empty() || (rest.starts_with(" (") && rest.ends_with(" similar line(s) not printed)")))
        << line;
  }
  EXPECT_GE(printed, 1U);
  EXPECT_LE(printed,
            static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 1)
      << "lines over " << std::chrono::duration<double>(elapsed).count() << " s";
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
