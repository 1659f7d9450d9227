// The link over real loopback WebSocket connections of the project's WebSocket layer.
#include <gtest/gtest.h>

#include "support/link_server.hpp"

namespace {

using namespace link_test;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::wire::EngineChannel;
using tarvik_engine_host::wire::WireFrameType;
using tarvik_engine_host::wire::WireStream;

// Checks over real sockets which input a stepped server answers and which ends the connection.
// Each test runs its own SteppedServer; calls go out as requests, answered under their id, or as
// sync posts, answered by events. Input that breaks the framing rules gets no reply:
// expect_protocol_fault_close() then expects a close with code 4000.
Payload call(std::string_view surface, std::string_view method, std::optional<Payload> args = std::nullopt) {
  Payload p = Payload::object({{"kind", "call"}, {"surface", surface}, {"method", method}});
  if (args) p.push("args", *args);
  return p;
}

WireFrame req(std::uint64_t id, Payload payload) {
  return WireFrame{id, std::move(payload), WireStream::Engine, std::nullopt, WireFrameType::Req};
}

WireFrame sync_post(Payload payload) {
  return WireFrame{std::nullopt, std::move(payload), WireStream::Engine, EngineChannel::Sync, WireFrameType::Post};
}

// The order matters: receive() has to come back empty first, and last() then holds the close
// message that ended the reading.
void expect_protocol_fault_close(FrameClient& client) {
  EXPECT_FALSE(client.receive().has_value());
  ASSERT_TRUE(client.last().has_value());
  EXPECT_EQ(client.last()->kind, ws::MessageKind::Close);
  EXPECT_EQ(client.last()->close_code, std::optional<std::uint16_t>(4000));
  EXPECT_EQ(client.last()->text(), "protocol-fault");
}

TEST(LinkSocket, CapabilitiesAndTransportEvents) {
  SteppedServer server;
  FrameClient client(server.port());
  client.send(req(7, call("engine", "queryCapabilities")));
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 7u);
  EXPECT_EQ(reply->frame_type, WireFrameType::Res);
  EXPECT_TRUE(reply->payload.get("outputSampleRate")->is_null());

  client.send(sync_post(call("transport", "play")));
  // The same call works as a post and is refused as a request. The post's two events arrive before
  // the refusal, so frames are handled in the order sent.
  client.send(req(8, call("transport", "play")));
  auto corr = client.receive();
  auto state = client.receive();
  auto refused = client.receive();
  ASSERT_TRUE(corr && state && refused);
  EXPECT_EQ(*corr->payload.get("type")->as_string(), "clock-correspondence");
  EXPECT_EQ(corr->channel, EngineChannel::Events);
  EXPECT_EQ(*state->payload.get("type")->as_string(), "transport-state");
  EXPECT_EQ(refused->payload, Payload::object({{"message", "Unavailable engine method: transport.play"}}));
}

TEST(LinkSocket, AFaultOnOneConnectionLeavesAnotherAlone) {
  SteppedServer server;
  FrameClient healthy(server.port());
  FrameClient faulty(server.port());
  // An answered call proves this connection is being served before the other one faults.
  healthy.send(req(1, call("engine", "clockProbe")));
  ASSERT_TRUE(healthy.receive());

  faulty.send_text("hello");
  expect_protocol_fault_close(faulty);

  healthy.send(req(2, call("engine", "queryCapabilities")));
  auto reply = healthy.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 2u);
}

TEST(LinkSocket, MalformedFramesCloseWith4000) {
  SteppedServer server;
  // In turn: nothing at all, a header cut short, a 2 where the others have 1, a complete but empty
  // JSON object, and a length of 200 with one byte behind it.
  const std::vector<std::vector<std::uint8_t>> messages = {
      {},
      {'T', 'V', 1, 0},
      {'T', 'V', 2, 0, 0, 0, 0, 0},
      {'T', 'V', 1, 0, 2, 0, 0, 0, '{', '}'},
      {'T', 'V', 1, 0, 200, 0, 0, 0, '{'},
  };
  for (const auto& bytes : messages) {
    // Each case needs a new client because the fault closes its connection, while the server
    // carries on.
    FrameClient client(server.port());
    client.send_bytes(bytes);
    expect_protocol_fault_close(client);
  }
  FrameClient no_channel(server.port());
  // This frame is encoded properly; it differs from sync_post() just in having no channel, which
  // is enough for a fault.
  no_channel.send(WireFrame{std::nullopt, call("transport", "play"), WireStream::Engine, std::nullopt, WireFrameType::Post});
  expect_protocol_fault_close(no_channel);
}

}  // namespace
