// The session gate, checksum and control stream against the real stepped engine host
// program over loopback WebSocket connections.
#include <gtest/gtest.h>

#include <memory>

#include "support/host_process.hpp"
#include "support/link_server.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::payload::Bytes;
using tarvik_engine_host::payload::F32Array;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::payload::Undefined;
using tarvik_engine_host::wire::EngineChannel;
using tarvik_engine_host::wire::WireFrame;
using tarvik_engine_host::wire::WireFrameType;
using tarvik_engine_host::wire::WireStream;

// Plays a client that sends hand-built frames to a host process and compares whole reply payloads.
// Each test starts its own HostProcess and reads frames in arrival order through next(), so a
// frame left unread would be taken for the answer to a later step. Requests carry an id and get a
// reply with it; sync posts carry a channel instead, and what they cause, if anything, comes back
// as an event. One test follows a session document through acceptance, reboot and corruption, the
// other covers the codec and refused controls.
Payload call(const char* surface, const char* method, Payload args) {
  return Payload::object(
      {{"kind", "call"}, {"surface", surface}, {"method", method}, {"args", std::move(args)}});
}
WireFrame req(WireStream stream, std::uint64_t id, Payload payload) {
  return WireFrame{id, std::move(payload), stream, std::nullopt, WireFrameType::Req};
}
WireFrame sync_post(WireStream stream, Payload payload) {
  return WireFrame{std::nullopt, std::move(payload), stream, EngineChannel::Sync, WireFrameType::Post};
}
Payload state(double revision, double bpm) {
  return Payload::object({{"revision", revision}, {"tempo", Payload::object({{"bpm", bpm}})}});
}
const Payload kChecksumNow =
    Payload::object({{"kind", "emit"}, {"emit", Payload::object({{"kind", "checksumNow"}})}});

// A missing frame fails the test without stopping it: the default WireFrame returned here keeps
// the caller from dereferencing an empty optional, and its later comparisons run against that
// default.
WireFrame next(link_test::FrameClient& client) {
  auto frame = client.receive();
  EXPECT_TRUE(frame.has_value());
  return frame ? std::move(*frame) : WireFrame{};
}

TEST(SessionSocket, GateRepliesAndChecksumsOverTheWire) {
  tarvik_test::HostProcess host({});
  link_test::FrameClient client(host.port());

  client.send(req(WireStream::Engine, 1,
                  call("session", "apply", Payload::array({Payload::object({{"revision", 1}})}))));
  EXPECT_EQ(next(client).payload, Payload::object({{"revision", 1}, {"accepted", true}}));
  client.send(sync_post(WireStream::Control, kChecksumNow));
  // The request for a checksum goes out on Control, but the answer is an Engine event. The eight
  // bytes are pinned for a document holding just revision 1, so a change in what is summed, or
  // how, shows here.
  const WireFrame example = next(client);
  EXPECT_EQ(example.stream, WireStream::Engine);
  EXPECT_EQ(example.channel, EngineChannel::Events);
  EXPECT_EQ(example.payload,
            Payload::object({{"type", "state-checksum"},
                             {"revision", 1},
                             {"checksum", Bytes{0x4d, 0x0a, 0x64, 0xd5, 0xed, 0xa7, 0x42, 0x03}}}));

  // An equal revision counts as stale even with new content: 1 does not replace 1, and the tempo
  // of 100 is refused.
  client.send(req(WireStream::Engine, 2, call("session", "apply", Payload::array({state(1, 100)}))));
  EXPECT_EQ(next(client).payload,
            Payload::object({{"revision", 1}, {"accepted", false}, {"reason", "stale-revision"}}));
  // A reboot is accepted although its revision 0.5 lies below the 1 already held, which gives the
  // steps below a known tempo of 100.
  client.send(
      req(WireStream::Engine, 3,
          call("session", "reboot", Payload::array({Payload::object({{"fullState", state(0.5, 100)}})}))));
  EXPECT_EQ(next(client).payload, Payload::object({{"revision", 0.5}, {"accepted", true}}));

  client.send(sync_post(WireStream::Control, kChecksumNow));
  const Payload before = next(client).payload;
  // This post sends nothing back, so the next frame read is the second checksum. The delta takes
  // the tempo from 100 to 101 and leaves the revision at 0.5, so the checksum alone reveals the
  // change.
  client.send(sync_post(
      WireStream::Control,
      Payload::object({{"kind", "corruptSession"},
                       {"corruption", Payload::object({{"kind", "offset-tempo-bpm"}, {"delta", 1}})}})));
  client.send(sync_post(WireStream::Control, kChecksumNow));
  const Payload after = next(client).payload;
  EXPECT_EQ(*after.get("revision"), Payload(0.5));
  EXPECT_NE(*after.get("checksum"), *before.get("checksum"));

  // The page's own document at the corrupted tempo has the corrupted checksum.
  link_test::FrameClient page(host.port());
  // The first connection already holds revision 0.5, yet the same revision is accepted here, so
  // each connection has a session of its own.
  page.send(req(WireStream::Engine, 1, call("session", "apply", Payload::array({state(0.5, 101)}))));
  // Must hold before the checksums are compared: a refused document would leave this session with
  // some other state.
  ASSERT_EQ(*next(page).payload.get("accepted"), Payload(true));
  page.send(sync_post(WireStream::Control, kChecksumNow));
  EXPECT_EQ(*next(page).payload.get("checksum"), *after.get("checksum"));
}

TEST(SessionSocket, CodecEchoAndControlRefusals) {
  tarvik_test::HostProcess host({});
  link_test::FrameClient client(host.port());
  std::vector<float> samples(100000);
  // Steps of 0.25 from -7 are exact in a float over this whole range, so the echo can be compared
  // for equality. The array is 400,000 bytes long.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.25f - 7.0f;
  // Mixes values that a codec could easily lose: byte and float arrays at several depths, an
  // undefined array element that must keep its place, keys starting with a dollar sign, and
  // 1e-45f, which becomes the smallest subnormal float and would turn to zero if flushed.
  const Payload nested = Payload::object(
      {{"a", Payload::array({Payload::object({{"u8", Bytes{9, 8, 7}}, {"f32", F32Array(samples)}}),
                             Payload(Undefined{}), Bytes{1}})},
       {"$u", Payload::object({{"$b", "x"}})},
       {"deep", Payload::array({Payload::array({Payload::array({F32Array{-0.0f, 1e-45f}})})})}});
  client.send(req(WireStream::Control, 41, Payload::object({{"kind", "codecEcho"}, {"payload", nested}})));
  const WireFrame echo = next(client);
  EXPECT_EQ(echo.stream, WireStream::Control);
  EXPECT_EQ(echo.frame_type, WireFrameType::Res);
  EXPECT_EQ(echo.id, 41u);
  EXPECT_EQ(echo.payload, Payload::object({{"value", nested}}));

  // A kind that is a number is treated as an empty name, hence the message that ends after its
  // colon. The refusal is an ordinary error reply, and the connection goes on.
  client.send(req(WireStream::Control, 42, Payload::object({{"kind", 7}})));
  const WireFrame refused = next(client);
  EXPECT_EQ(refused.frame_type, WireFrameType::Err);
  EXPECT_EQ(refused.payload, Payload::object({{"message", "Unimplemented control request: "}}));

  // A post has no id to answer to, so its failure is reported as an event on the Control stream.
  client.send(sync_post(
      WireStream::Control,
      Payload::object(
          {{"kind", "emit"}, {"emit", Payload::object({{"kind", "recordingPeaks"}, {"trackId", "t"}})}})));
  const WireFrame notice = next(client);
  EXPECT_EQ(notice.stream, WireStream::Control);
  EXPECT_EQ(notice.channel, EngineChannel::Events);
  EXPECT_FALSE(notice.id.has_value());
  EXPECT_EQ(notice.payload,
            Payload::object(
                {{"kind", "error"}, {"message", "Unavailable engine control: recording.recordingPeaks"}}));

  // A parameter post that fails answers with an engine error; one that succeeds, nothing.
  client.send(sync_post(WireStream::Engine, call("params", "setTrackGain", Payload::array({"t", 0.5}))));
  // Positions count from 0, so the string "1" is argument 3. Reading this error next also shows
  // that the gain post before it sent nothing.
  client.send(
      sync_post(WireStream::Engine, call("params", "setEffectParam", Payload::array({"t", "e", "p", "1"}))));
  const WireFrame param_error = next(client);
  EXPECT_EQ(param_error.stream, WireStream::Engine);
  EXPECT_EQ(param_error.payload,
            Payload::object({{"type", "engine-error"},
                             {"message", "params.setEffectParam requires a numeric argument at position 3"},
                             {"fatal", false}}));

  // Shows that the connection outlived the refusals above and that no stray frame was waiting
  // ahead of this reply.
  client.send(req(WireStream::Control, 43, Payload::object({{"kind", "ping"}})));
  const WireFrame pong = next(client);
  EXPECT_EQ(pong.id, 43u);
  EXPECT_TRUE(pong.payload.is_null());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
