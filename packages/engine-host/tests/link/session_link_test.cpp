// The session gate, parameter overlay and control stream seen through the connection
// link: frames in, encoded frames out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_aux_side.hpp"
#include "support/session_wiring.hpp"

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
namespace link = tarvik_engine_host::link;

// Requests carry an id and no channel; the id is what the Res or Err frame repeats.
WireFrame req(WireStream stream, std::uint64_t id, Payload payload) {
  WireFrame f;
  f.id = id;
  f.stream = stream;
  f.frame_type = WireFrameType::Req;
  f.payload = std::move(payload);
  return f;
}
// A post has no id, so nothing can be returned as its reply. Its effects show up as event frames
// or in the state.
WireFrame sync_post(WireStream stream, Payload payload) {
  WireFrame f;
  f.stream = stream;
  f.channel = EngineChannel::Sync;
  f.frame_type = WireFrameType::Post;
  f.payload = std::move(payload);
  return f;
}
Payload call(const char* surface, const char* method, Payload args) {
  return Payload::object(
      {{"kind", "call"}, {"surface", surface}, {"method", method}, {"args", std::move(args)}});
}
// The revision is a double so that tests can use fractions such as 0.5. A different bpm makes a
// different document under the same revision.
Payload apply(double revision, double bpm = 120) {
  return call("session", "apply",
              Payload::array(
                  {Payload::object({{"revision", revision}, {"tempo", Payload::object({{"bpm", bpm}})}})}));
}
WireFrame res(WireStream stream, std::uint64_t id, Payload payload) {
  WireFrame f;
  f.id = id;
  f.stream = stream;
  f.frame_type = WireFrameType::Res;
  f.payload = std::move(payload);
  return f;
}
// The expected form of what the host sends unasked: a post on the Events channel, on either
// stream.
WireFrame event(WireStream stream, Payload payload) {
  WireFrame f;
  f.stream = stream;
  f.channel = EngineChannel::Events;
  f.frame_type = WireFrameType::Post;
  f.payload = std::move(payload);
  return f;
}
const Payload checksum_now =
    Payload::object({{"kind", "emit"}, {"emit", Payload::object({{"kind", "checksumNow"}})}});

class SessionThroughTheLink : public ::testing::Test {
 protected:
  // Serves everything pushed so far; returns the frames written in order.
  std::vector<WireFrame> serve() {
    // The whole connection runs inside this call, over a stepped timeline that moves when a test
    // advances it and not with real time. Push every message first, then serve once and compare
    // the output.
    auto clock = std::make_shared<const tarvik_engine_host::clock::MonotonicClock>();
    link::ConnectionConfig config;
    // The services work on the fixture's state, so the gate and overlay can still be inspected
    // after the connection has ended.
    config.services = [this](const std::shared_ptr<tarvik_engine_host::outbound::Outbound>&) {
      return std::make_unique<tarvik_test::SessionServices>(state);
    };
    const link::LinkFault fault =
        link::serve_connection_full(socket, clock, link::TimelineMode::stepped(), config);
    // Running out of pushed messages must end the connection as an ordinary close. Any other fault
    // fails the test and prints its details.
    EXPECT_TRUE(fault.is_closed()) << fault.debug();
    return socket.out;
  }
  const Payload& checksum_of(const WireFrame& f) { return *f.payload.get("checksum"); }

  std::shared_ptr<tarvik_test::SessionState> state = std::make_shared<tarvik_test::SessionState>();
  tarvik_test::MemorySocket socket;
};

TEST_F(SessionThroughTheLink, ApplyStaleApplyAndRebootReplies) {
  // Revision 0 is stale even on a fresh gate. After 1 is accepted, a second 1 is stale despite its
  // new tempo, and so is 0.5.
  socket.push(req(WireStream::Engine, 1, apply(0)));
  socket.push(req(WireStream::Engine, 2, apply(1)));
  socket.push(req(WireStream::Engine, 3, apply(1, 99)));
  socket.push(req(WireStream::Engine, 4, apply(0.5)));
  // A reboot replaces the state whatever its revision, so it may go back from 1 to 0.25. The later
  // apply(2) is then measured against 0.25.
  socket.push(
      req(WireStream::Engine, 5,
          call("session", "reboot",
               Payload::array({Payload::object({{"fullState", Payload::object({{"revision", 0.25}})}})}))));
  // A revision given as text is an error and not a stale reply, even though "7" would be high
  // enough as a number.
  socket.push(req(WireStream::Engine, 6,
                  call("session", "apply", Payload::array({Payload::object({{"revision", "7"}})}))));
  socket.push(req(WireStream::Engine, 7, call("session", "reboot", Payload::array({Payload::object({})}))));
  socket.push(req(WireStream::Engine, 8, apply(2)));
  const auto out = serve();
  const auto stale = [](double r) {
    return Payload::object({{"revision", r}, {"accepted", false}, {"reason", "stale-revision"}});
  };
  const auto ok = [](double r) { return Payload::object({{"revision", r}, {"accepted", true}}); };
  // Built as a Res and then retyped, since an Err frame differs only in its type and payload.
  WireFrame err6 = res(WireStream::Engine, 6,
                       Payload::object({{"message", "session state requires a numeric `revision`"}}));
  err6.frame_type = WireFrameType::Err;
  WireFrame err7 =
      res(WireStream::Engine, 7, Payload::object({{"message", "session.reboot requires a `fullState`"}}));
  err7.frame_type = WireFrameType::Err;
  const std::vector<WireFrame> expected = {
      res(WireStream::Engine, 1, stale(0)),
      res(WireStream::Engine, 2, ok(1)),
      res(WireStream::Engine, 3, stale(1)),
      res(WireStream::Engine, 4, stale(0.5)),
      res(WireStream::Engine, 5, ok(0.25)),
      err6,
      err7,
      res(WireStream::Engine, 8, ok(2)),
  };
  EXPECT_EQ(out, expected);
  // The reply bytes as the page sees them.
  const auto& message = socket.raw[2];
  // Bytes 4 to 7 hold the length of the JSON text, lowest byte first, and the text starts at byte
  // 8. Bytes 44, 1, 0, 0 would mean 44 + 256 = 300. The top byte is widened before its shift so
  // that it cannot overflow an int.
  const std::size_t length =
      message[4] | (message[5] << 8) | (message[6] << 16) | (std::size_t{message[7]} << 24);
  const std::string text(message.begin() + 8, message.begin() + 8 + static_cast<std::ptrdiff_t>(length));
  EXPECT_NE(text.find(R"({"revision":1,"accepted":false,"reason":"stale-revision"})"), std::string::npos)
      << text;
  // The two failed requests left the gate working: it went from 0.25 straight to 2.
  EXPECT_EQ(state->gate.revision(), 2.0);
}

TEST_F(SessionThroughTheLink, ChecksumTravelsAsBytesAndCorruptionChangesIt) {
  socket.push(sync_post(WireStream::Control, checksum_now));  // no document: nothing sent
  socket.push(req(WireStream::Engine, 1,
                  call("session", "apply", Payload::array({Payload::object({{"revision", 1}})}))));
  socket.push(sync_post(WireStream::Control, checksum_now));
  socket.push(req(WireStream::Engine, 2, apply(2)));
  socket.push(sync_post(WireStream::Control, checksum_now));
  socket.push(sync_post(
      WireStream::Control,
      Payload::object({{"kind", "corruptSession"},
                       {"corruption", Payload::object({{"kind", "offset-tempo-bpm"}, {"delta", 1}})}})));
  socket.push(sync_post(WireStream::Control, checksum_now));
  const auto out = serve();
  // Two replies and three checksums. The checksum request made before any document and the
  // corruption post add no frame.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1],
            event(WireStream::Engine,
                  Payload::object({{"type", "state-checksum"},
                                   {"revision", 1},
                                   {"checksum", Bytes{0x4d, 0x0a, 0x64, 0xd5, 0xed, 0xa7, 0x42, 0x03}}})));
  // The 8 bytes ride in the binary section, not as JSON numbers.
  const auto& bytes = socket.raw[1];
  // The checksum is the only binary value in this message, so its 8 bytes are the last ones sent.
  const std::vector<std::uint8_t> tail(bytes.end() - 8, bytes.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x4d, 0x0a, 0x64, 0xd5, 0xed, 0xa7, 0x42, 0x03}));
  // The request came in on the control stream, but the checksum goes out as an engine event.
  EXPECT_EQ(out[3].stream, WireStream::Engine);
  EXPECT_EQ(*out[3].payload.get("revision"), Payload(2));
  EXPECT_EQ(*out[4].payload.get("revision"), Payload(2));
  // The corruption shifts the tempo without touching the revision: both events say 2, and the
  // checksum alone reveals the difference.
  EXPECT_NE(checksum_of(out[3]), checksum_of(out[4]));
}

TEST_F(SessionThroughTheLink, CodecEchoOfNestedBinaryValues) {
  // Holds values that are easily lost on the way: empty arrays, undefined beside null, negative
  // zero, floats near both ends of the range, a control character and a two-byte UTF-8 letter. The
  // key "$b" also marks binary references in the envelope, so here it must come back as ordinary
  // data.
  const Payload nested = Payload::object(
      {{"outer",
        Payload::object({{"bytes", Bytes{1, 2, 3}},
                         {"floats", F32Array{0.5f, -0.0f, 3.4e38f, 1e-45f}},
                         {"list", Payload::array({Bytes{}, F32Array{}, Payload(Undefined{}), nullptr})}})},
       {"$b", "not a reference"},
       {"$esc", Payload::object({{"$u", 1}})},
       {"text", "\x1f/\xc3\xa9"}});
  socket.push(req(WireStream::Control, 9, Payload::object({{"kind", "codecEcho"}, {"payload", nested}})));
  socket.push(req(WireStream::Control, 10, Payload::object({{"kind", "codecEcho"}})));
  const auto out = serve();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], res(WireStream::Control, 9, Payload::object({{"value", nested}})));
  WireFrame refusal =
      res(WireStream::Control, 10, Payload::object({{"message", "codecEcho requires a `payload`"}}));
  refusal.frame_type = WireFrameType::Err;
  EXPECT_EQ(out[1], refusal);
}

TEST_F(SessionThroughTheLink, FailedControlPostAnswersOnTheControlStreamOnly) {
  // A failed post has no id to answer, so its error comes back as an event on the control stream.
  // The failed request further down gets an Err frame instead.
  socket.push(
      sync_post(WireStream::Control,
                Payload::object({{"kind", "emit"}, {"emit", Payload::object({{"kind", "inputMeters"}})}})));
  // A kind that is not a string is treated as an empty name, which is why the expected message
  // ends right after the colon.
  socket.push(sync_post(WireStream::Control, Payload::object({{"kind", 7}})));
  socket.push(req(WireStream::Control, 3, Payload::object({{"kind", "inspect"}, {"field", "activeAux"}})));
  const auto out = serve();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0],
            event(WireStream::Control,
                  Payload::object({{"kind", "error"},
                                   {"message", "Unavailable engine control: recording.inputMeters"}})));
  EXPECT_EQ(out[1], event(WireStream::Control,
                          Payload::object({{"kind", "error"}, {"message", "Unimplemented control post: "}})));
  EXPECT_EQ(out[2].frame_type, WireFrameType::Err);
  EXPECT_EQ(out[2].stream, WireStream::Control);
  EXPECT_EQ(out[2].payload, Payload::object({{"message", "Unavailable engine control: preview.activeAux"}}));
}

TEST_F(SessionThroughTheLink, AdvanceClockSendsEngineEventsThenTheControlReply) {
  tarvik_test::FakeBank bank;
  // The contract must be in the state before serve() starts handling messages, because play and
  // advanceClock act on it.
  state->contract = std::make_unique<tarvik_engine_host::preview_contract::PreviewContract>(
      std::make_unique<tarvik_test::FakeSide>(bank));
  // The 4 is the preview's number and returns as "aux-4" in the ended event.
  bank.pending = {{4, 10}};
  socket.push(sync_post(WireStream::Engine, call("transport", "play", Payload::array({}))));
  socket.push(req(WireStream::Control, 5, Payload::object({{"kind", "advanceClock"}, {"seconds", 0.5}})));
  socket.push(req(WireStream::Control, 6, Payload::object({{"kind", "ping"}})));
  const auto out = serve();
  ASSERT_EQ(out.size(), 7u);  // play: 2 events; advance: 2 + 1 events and the reply; ping
  EXPECT_EQ(*out[2].payload.get("type"), Payload("clock-correspondence"));
  // Playback starts at 0 and advances by exactly the requested half second, which a real clock
  // could not guarantee.
  EXPECT_EQ(*out[3].payload.get("state")->get("positionSeconds"), Payload(0.5));
  EXPECT_EQ(out[4],
            event(WireStream::Engine, Payload::object({{"type", "aux-preview-ended"}, {"id", "aux-4"}})));
  // The reply follows the events that the advance caused, so a caller that has it has already
  // received them.
  EXPECT_EQ(out[5], res(WireStream::Control, 5, Payload(nullptr)));
  EXPECT_EQ(out[6], res(WireStream::Control, 6, Payload(nullptr)));
  // Half a second at 44100 frames per second is 22050 frames.
  EXPECT_EQ(bank.played, 22050u);
}

TEST_F(SessionThroughTheLink, AcceptedSessionClearsTheOverlay) {
  // Accepted silently, since a parameter post that works sends nothing back. The next one, with a
  // number for the track id, produces the engine-error, and the connection carries on.
  socket.push(sync_post(WireStream::Engine, call("params", "setTrackGain", Payload::array({"t", 0.5}))));
  socket.push(sync_post(WireStream::Engine, call("params", "setTrackGain", Payload::array({5, 0.5}))));
  socket.push(req(WireStream::Engine, 1, apply(1)));
  socket.push(sync_post(WireStream::Engine, call("params", "setTrackPan", Payload::array({"t", -1}))));
  socket.push(req(WireStream::Engine, 2, apply(1)));  // stale: the overlay stays
  const auto out = serve();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(
      out[0],
      event(WireStream::Engine,
            Payload::object({{"type", "engine-error"},
                             {"message", "params.setTrackGain requires a string argument at position 0"},
                             {"fatal", false}})));
  // The gain was set before the accepted apply and is cleared by it. The pan came after, and the
  // stale apply that followed must not remove it.
  EXPECT_EQ(state->overlay.track_gain("t"), std::nullopt);
  EXPECT_EQ(state->overlay.track_pan("t"), -1.0);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace

namespace {
namespace TARVIK_UNITY_ID {

// An empty float array referenced at an unaligned offset of the binary section.
TEST_F(SessionThroughTheLink, CodecEchoOfAnEmptyUnalignedFloatArray) {
  // The reference asks for 0 floats at offset 1, which is not a multiple of 4. With no element to
  // read, the odd offset must not cause a refusal.
  const std::string envelope =
      R"({"s":"control","t":"req","id":1,"p":{"kind":"codecEcho","payload":{"$b":{"k":"f32","o":1,"n":0}}}})";
  link::Message m;
  m.kind = link::Message::Kind::Binary;
  // The 98 characters of the envelope fit in the lowest length byte, so the three above it are 0.
  // A text over 255 characters would need them.
  m.data = {'T', 'V', 1, 0, static_cast<std::uint8_t>(envelope.size()), 0, 0, 0};
  m.data.insert(m.data.end(), envelope.begin(), envelope.end());
  while (m.data.size() % 4 != 0) m.data.push_back(0);
  // Header and text make 106 bytes, and the padding brings them to 108, where the binary section
  // starts. Its 4 bytes put offset 1 inside the section.
  m.data.insert(m.data.end(), {0, 0, 0, 0});
  socket.push_raw(std::move(m));
  const auto out = serve();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], res(WireStream::Control, 1, Payload::object({{"value", F32Array{}}})));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
