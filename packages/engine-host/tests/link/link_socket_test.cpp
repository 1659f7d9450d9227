// The link over real loopback WebSocket connections of the project's WebSocket layer.
#include <gtest/gtest.h>

#include "support/call_payload.hpp"
#include "support/link_server.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace link_test;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::wire::EngineChannel;
using tarvik_engine_host::wire::WireFrameType;
using tarvik_engine_host::wire::WireStream;

using tarvik_test::call;

// An engine request carries an id and no channel; the id is what ties the later answer to it.
WireFrame req(std::uint64_t id, Payload payload) {
  return WireFrame{id, std::move(payload), WireStream::Engine, std::nullopt, WireFrameType::Req};
}

// A post is the reverse of a request: no id, so nothing can answer it directly, but a channel,
// without which the link treats the frame as a protocol fault.
WireFrame sync_post(Payload payload) {
  return WireFrame{std::nullopt, std::move(payload), WireStream::Engine, EngineChannel::Sync, WireFrameType::Post};
}

// receive() yields no frame once the server closes, so the details are read from the last raw
// message. The ASSERT keeps the dereferences below it from running on an empty optional, but it
// leaves just this helper; the calling test goes on.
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
  // The key has to be present and hold null, which is not the same as a missing key.
  EXPECT_TRUE(reply->payload.get("outputSampleRate")->is_null());

  // The same call is sent as a post and as a request. The post yields two events and no reply,
  // while the request is refused, so the third message received belongs to id 8.
  client.send(sync_post(call("transport", "play")));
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

// The healthy connection gets an answer before the fault and another after the faulty one is seen
// to close. The second answer therefore shows that the server dropped one connection and not both.
TEST(LinkSocket, AFaultOnOneConnectionLeavesAnotherAlone) {
  SteppedServer server;
  FrameClient healthy(server.port());
  FrameClient faulty(server.port());
  healthy.send(req(1, call("engine", "clockProbe")));
  ASSERT_TRUE(healthy.receive());

  // A text message is a fault whatever it says, because frames travel as binary messages.
  faulty.send_text("hello");
  expect_protocol_fault_close(faulty);

  healthy.send(req(2, call("engine", "queryCapabilities")));
  auto reply = healthy.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 2u);
}

TEST(LinkSocket, MalformedFramesCloseWith4000) {
  SteppedServer server;
  const std::vector<std::vector<std::uint8_t>> messages = {
      {},
      {'T', 'V', 1, 0},
      {'T', 'V', 2, 0, 0, 0, 0, 0},
      {'T', 'V', 1, 0, 2, 0, 0, 0, '{', '}'},
      {'T', 'V', 1, 0, 200, 0, 0, 0, '{'},
  };
  // Each message needs a client of its own, since the fault it causes ends the connection. The
  // server is shared, so it must also keep accepting connections after each fault.
  for (const auto& bytes : messages) {
    FrameClient client(server.port());
    client.send_bytes(bytes);
    expect_protocol_fault_close(client);
  }
  // Unlike the byte lists above, this frame goes through the normal encoder. It is refused for its
  // content: a post on the engine stream must name a channel.
  FrameClient no_channel(server.port());
  no_channel.send(WireFrame{std::nullopt, call("transport", "play"), WireStream::Engine, std::nullopt, WireFrameType::Post});
  expect_protocol_fault_close(no_channel);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace

namespace {
namespace TARVIK_UNITY_ID {

// Control requests use their own stream, and their payload is picked by "kind" instead of by
// surface and method.
WireFrame control_req(std::uint64_t id, Payload payload) {
  return WireFrame{id, std::move(payload), WireStream::Control, std::nullopt, WireFrameType::Req};
}

// A missing or non-string type reads as an empty string, so a wrong frame fails the comparison
// instead of dereferencing null.
std::string type_of(const WireFrame& frame) {
  const Payload* type = frame.payload.get("type");
  return type != nullptr && type->is_string() ? *type->as_string() : "";
}

// The stepped connection's own surfaces: an accepted session document syncs the loop
// region without events; the control stream's clock advance reports the transport;
// asset registration answers with the store's figures.
TEST(LinkSocket, SessionTransportAndAssetsOnTheSteppedHost) {
  SteppedServer server;
  FrameClient client(server.port());
  const Payload document = Payload::object(
      {{"revision", 1}, {"loopRegion", Payload::object({{"startSeconds", 1}, {"endSeconds", 3}})}});
  client.send(req(1, call("session", "apply", Payload::array({document}))));
  // The first frame back must be the answer itself. An event caused by the new loop region would
  // be read here in its place and fail the type check.
  auto applied = client.receive();
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->frame_type, WireFrameType::Res);
  ASSERT_NE(applied->payload.get("accepted"), nullptr) << (applied->payload.get("message") ? *applied->payload.get("message")->as_string() : "");
  EXPECT_EQ(*applied->payload.get("accepted")->as_bool(), true);

  client.send(sync_post(call("transport", "locate", Payload::array({2.5}))));
  client.send(sync_post(call("transport", "play")));
  // Locate and play produce two events each. All four are read here, or the receives after the
  // clock advance would pick up old events.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.receive());
  // Playback starts at 2.5 and advances 1 second to 3.5. That is 0.5 past the loop end at 3, so
  // the position continues from the loop start: 1 + 0.5 = 1.5. The events arrive before the
  // control answer.
  client.send(control_req(2, Payload::object({{"kind", "advanceClock"}, {"seconds", 1}})));
  auto corr = client.receive();
  auto state = client.receive();
  auto done = client.receive();
  ASSERT_TRUE(corr && state && done);
  EXPECT_EQ(type_of(*corr), "clock-correspondence");
  EXPECT_EQ(*corr->payload.get("engineTimeAnchorSeconds")->as_number(), 1.5);  // wrapped inside (1, 3)
  EXPECT_EQ(type_of(*state), "transport-state");
  EXPECT_EQ(done->stream, WireStream::Control);
  EXPECT_EQ(done->frame_type, WireFrameType::Res);

  client.send(req(3, call("assetResidency", "register",
                          Payload::array({"nam-model", "m-1", Payload(tarvik_engine_host::payload::Bytes{1, 2, 3, 4})}))));
  auto registered = client.receive();
  ASSERT_TRUE(registered);
  ASSERT_NE(registered->payload.get("status"), nullptr) << *registered->payload.get("message")->as_string();
  EXPECT_EQ(*registered->payload.get("status")->as_string(), "registered");
  EXPECT_EQ(*registered->payload.get("byteLength")->as_number(), 4.0);
  // "amp" is not an accepted asset kind. The refusal is an ordinary answer, so the connection
  // stays open for the next request.
  client.send(req(4, call("assetResidency", "register", Payload::array({"amp", "x", "y"}))));
  auto refused = client.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload, Payload::object({{"message", "assetResidency requires a valid asset kind"}}));
  client.send(req(5, call("assets", "list")));
  auto no_library = client.receive();
  ASSERT_TRUE(no_library);
  EXPECT_EQ(no_library->payload, Payload::object({{"message", "Unavailable engine method: assets.list"}}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
