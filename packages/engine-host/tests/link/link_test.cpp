// The link driven through a scripted socket: what a peer's messages produce on the wire.
#include "link.hpp"

#include "engine_allowlist.hpp"
#include "support/call_payload.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tarvik_engine_host::link {
namespace {
namespace TARVIK_UNITY_ID {

using wire::EngineChannel;
using wire::WireFrame;
using wire::WireFrameType;
using wire::WireStream;

// Plays a fixed list of messages to the link and records what the link writes. A test fills the
// script, calls run, which returns when serving ends, and then inspects the records.
class ScriptedSocket final : public MessageSocket {
 public:
  std::deque<Message> inbound;
  std::vector<WireFrame> frames;  // every binary message written, decoded
  std::vector<CloseFrame> closes;
  int flushes = 0;

  std::expected<Message, SocketError> read() override {
    // An exhausted script reports an error instead of waiting, so serving ends even when the test
    // pushed no close message.
    if (inbound.empty()) return std::unexpected(SocketError{"end of script"});
    // The message is moved out before pop_front, which destroys the element that front() refers
    // to.
    Message m = std::move(inbound.front());
    inbound.pop_front();
    return m;
  }
  std::expected<void, SocketError> write_binary(std::span<const std::uint8_t> bytes) override {
    // Output is decoded at once so that tests can compare whole frames. Bytes that do not decode
    // fail the test, but the write still reports success and the link carries on.
    auto frame = wire::decode_frame(bytes);
    EXPECT_TRUE(frame.has_value());
    if (frame) frames.push_back(std::move(*frame));
    return {};
  }
  std::expected<void, SocketError> write_close(const CloseFrame& frame) override {
    // Holds just the closes that the link writes itself, so an empty list means that the link
    // started none.
    closes.push_back(frame);
    return {};
  }
  std::expected<void, SocketError> flush() override {
    ++flushes;
    return {};
  }

  // Frames pass through the real encoder, and the link has to decode them again. Tests that need
  // undecodable bytes or text messages add to inbound directly.
  void push(const WireFrame& frame) { inbound.push_back(Message{Message::Kind::Binary, wire::encode_frame(frame), {}}); }
  // Passing nullopt scripts a close message that carries no code or reason.
  void push_close(std::optional<CloseFrame> close) { inbound.push_back(Message{Message::Kind::Close, {}, close}); }
};

using tarvik_test::call;

WireFrame req(std::uint64_t id, Payload payload, WireStream stream = WireStream::Engine) {
  return WireFrame{id, std::move(payload), stream, std::nullopt, WireFrameType::Req};
}

// The defaults give a valid transport post. Passing nullopt as the channel builds the faulty form
// on purpose.
WireFrame post(Payload payload, std::optional<EngineChannel> channel = EngineChannel::Sync,
               WireStream stream = WireStream::Engine) {
  return WireFrame{std::nullopt, std::move(payload), stream, channel, WireFrameType::Post};
}

using ServicesFactory = std::function<std::unique_ptr<ConnectionServices>()>;

// Serves the socket until the script ends it and returns the reason. The socket is taken by
// reference so that its records can be read afterwards.
LinkFault run(ScriptedSocket& socket, ServicesFactory services = nullptr,
              TimelineMode mode = TimelineMode::stepped()) {
  ConnectionConfig config;
  // Without a factory the config keeps its default and the connection has no extra services.
  // Otherwise the wrapper holds a copy of the factory and ignores the argument that the link
  // passes.
  if (services) config.services = [services](const auto&) { return services(); };
  return serve_connection_full(socket, std::make_shared<const clock::MonotonicClock>(), mode, config);
}

std::string type_of(const WireFrame& frame) {
  const Payload* type = frame.payload.get("type");
  return type != nullptr && type->is_string() ? *type->as_string() : "";
}

// Refused requests do not end the connection: five requests give five answers in the order sent.
// "Unknown" is for names that are not in the table of calls, and "Unavailable" for known names
// that cannot be served here. Names are case-sensitive, so transport.Play is unknown while
// transport.play is unavailable.
TEST(Link, RequestsGetExactAnswers) {
  ScriptedSocket socket;
  socket.push(req(1, call("engine", "queryCapabilities")));
  socket.push(req(2, call("transport", "Play")));
  socket.push(req(3, call("transport", "play")));
  // An empty array has neither surface nor method. Both read as empty strings, which leaves just
  // the dot between them in the error message.
  socket.push(req(4, Payload::array({})));
  socket.push(req(5, call("sources", "register")));  // no source store on this connection
  socket.push_close(CloseFrame{1000, "bye"});
  const LinkFault fault = run(socket);
  EXPECT_EQ(fault, LinkFault(LinkFault::Closed{}));
  // The peer closed first, so the link writes no close of its own.
  EXPECT_TRUE(socket.closes.empty());

  ASSERT_EQ(socket.frames.size(), 5u);
  // The whole payload is compared, so adding or renaming a capability also means changing this
  // list.
  EXPECT_EQ(socket.frames[0], (WireFrame{1,
                                         Payload::object({{"tabCapture", false},
                                                          {"outputDeviceSelection", false},
                                                          {"audioInput", false},
                                                          {"inputDeviceSelection", false},
                                                          {"inputMonitoring", false},
                                                          {"midiInput", false},
                                                          {"outputSampleRate", nullptr}}),
                                         WireStream::Engine, std::nullopt, WireFrameType::Res}));
  const std::pair<std::uint64_t, std::string> errors[] = {
      {2, "Unknown engine method: transport.Play"},
      {3, "Unavailable engine method: transport.play"},
      {4, "Unknown engine method: ."},
      {5, "Unavailable engine method: sources.register"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    // Frame 0 is the capabilities answer, so error i belongs to frame i + 1.
    EXPECT_EQ(socket.frames[i + 1], (WireFrame{errors[i].first, Payload::object({{"message", errors[i].second}}),
                                               WireStream::Engine, std::nullopt, WireFrameType::Err}));
  }
}

// Five posts give six frames: two each for the valid locate and play, none for the post on the
// Events channel, and one error event each for the negative position and the unknown method.
TEST(Link, TransportPostsProduceEventsAndNoReply) {
  ScriptedSocket socket;
  socket.push(post(call("transport", "locate", Payload::array({2.5}))));
  socket.push(post(call("transport", "play")));
  socket.push(post(call("transport", "play"), EngineChannel::Events));  // ignored
  // A post has no id to answer, so a failure comes back as an engine-error event marked as not
  // fatal, and the following messages are still handled.
  socket.push(post(call("transport", "locate", Payload::array({-1}))));
  socket.push(post(call("transport", "nope")));
  socket.push_close(std::nullopt);
  EXPECT_EQ(run(socket), LinkFault(LinkFault::Closed{}));

  ASSERT_EQ(socket.frames.size(), 6u);
  for (const WireFrame& f : socket.frames) {
    EXPECT_FALSE(f.id.has_value());
    EXPECT_EQ(f.stream, WireStream::Engine);
    EXPECT_EQ(f.channel, EngineChannel::Events);
    EXPECT_EQ(f.frame_type, WireFrameType::Post);
  }
  // Each transport change reports the clock first and the state second. Locating to 2.5 puts the
  // clock anchor at 2.5.
  EXPECT_EQ(type_of(socket.frames[0]), "clock-correspondence");
  EXPECT_EQ(*socket.frames[0].payload.get("engineTimeAnchorSeconds")->as_number(), 2.5);
  EXPECT_EQ(type_of(socket.frames[1]), "transport-state");
  EXPECT_EQ(type_of(socket.frames[2]), "clock-correspondence");
  EXPECT_EQ(*socket.frames[2].payload.get("rate")->as_number(), 1.0);
  EXPECT_EQ(*socket.frames[3].payload.get("state")->get("isPlaying")->as_bool(), true);
  EXPECT_EQ(socket.frames[4].payload, Payload::object({{"type", "engine-error"},
                                                       {"message", "Position must be non-negative"},
                                                       {"fatal", false}}));
  EXPECT_EQ(*socket.frames[5].payload.get("message")->as_string(), "Unknown engine method: transport.nope");
}

// Each case is a message that the link cannot route. It must return the fault, write exactly one
// close and send no frames.
TEST(Link, ProtocolFaultsCloseWith4000) {
  // Each builder scripts one bad message and no close after it. If the link read on, it would end
  // with the script's socket error instead of the protocol fault.
  auto text = [] {
    ScriptedSocket s;
    s.inbound.push_back(Message{Message::Kind::Text, {'h', 'i'}, {}});
    return s;
  };
  auto garbage = [] {
    ScriptedSocket s;
    s.inbound.push_back(Message{Message::Kind::Binary, {1, 2, 3}, {}});
    return s;
  };
  auto no_id = [] {
    ScriptedSocket s;
    s.push(WireFrame{std::nullopt, call("engine", "queryCapabilities"), WireStream::Engine, std::nullopt,
                     WireFrameType::Req});
    return s;
  };
  auto no_channel = [] {
    ScriptedSocket s;
    s.push(post(call("transport", "play"), std::nullopt));
    return s;
  };
  // Res and Err are the types the link itself uses for answers, so it has nowhere to route them
  // when a peer sends one.
  auto res = [] {
    ScriptedSocket s;
    s.push(WireFrame{1, Payload(nullptr), WireStream::Engine, std::nullopt, WireFrameType::Res});
    return s;
  };
  auto control_err = [] {
    ScriptedSocket s;
    s.push(WireFrame{1, Payload(nullptr), WireStream::Control, std::nullopt, WireFrameType::Err});
    return s;
  };
  const std::pair<ScriptedSocket, std::string> cases[] = {
      {text(), "engine frames are binary; a text message is a protocol fault"},
      {no_id(), "req without id"},
      {no_channel(), "post frame carries no channel"},
      {res(), "host received an unroutable engine frame type: Res"},
      {control_err(), "host received an unroutable control frame type: Err"},
  };
  // The cases are const and run changes the socket, so each pair is copied rather than bound by
  // reference.
  for (auto [socket, message] : cases) {
    const LinkFault fault = run(socket);
    EXPECT_EQ(fault, LinkFault::protocol(message));
    // The close frame is the same for each cause. The detailed message stays in the returned fault
    // and is not sent to the peer.
    EXPECT_EQ(socket.closes, std::vector<CloseFrame>{protocol_fault_close_frame()}) << message;
    EXPECT_TRUE(socket.frames.empty());
  }
  // Kept out of the table because only the kind of fault is checked here, not its text.
  ScriptedSocket bad = garbage();
  const LinkFault fault = run(bad);
  EXPECT_TRUE(fault.is_protocol());
  EXPECT_EQ(bad.closes, std::vector<CloseFrame>{protocol_fault_close_frame()});
}

TEST(Link, PeerCloseEndings) {
  ScriptedSocket peer_fault;
  // The code 4000 decides the outcome, whatever the reason text says. A close with code 1000 or
  // without a code ends as Closed instead.
  peer_fault.push_close(CloseFrame{4000, "any reason"});
  EXPECT_EQ(run(peer_fault), LinkFault::protocol("peer closed with protocol-fault"));
  EXPECT_TRUE(peer_fault.closes.empty());  // the socket's own answer is flushed
  EXPECT_EQ(peer_fault.flushes, 1);

  // A ping and a pong produce no frames and do not stop the link. The script then runs out, which
  // is a failure of the socket and not of the protocol, so no close is written.
  ScriptedSocket broken;
  broken.inbound.push_back(Message{Message::Kind::Ping, {1}, {}});
  broken.inbound.push_back(Message{Message::Kind::Pong, {1}, {}});
  const LinkFault fault = run(broken);
  EXPECT_EQ(fault, LinkFault(LinkFault::Socket{SocketError{"end of script"}}));
  EXPECT_EQ(fault.debug(), "Socket(SocketError(\"end of script\"))");
  EXPECT_TRUE(broken.closes.empty());
  EXPECT_TRUE(broken.frames.empty());
}

// The refusal follows the shape of the message: a request gets an Err with its id, and a post gets
// an error on the Events channel. Both name the payload's "kind", and neither ends the connection.
TEST(Link, ControlStreamWithoutServantAnswersUnimplemented) {
  ScriptedSocket socket;
  socket.push(req(9, Payload::object({{"kind", "ping"}}), WireStream::Control));
  socket.push(post(Payload::object({{"kind", "x"}}), EngineChannel::Sync, WireStream::Control));
  socket.push_close(std::nullopt);
  (void)run(socket);
  ASSERT_EQ(socket.frames.size(), 2u);
  EXPECT_EQ(socket.frames[0], (WireFrame{9, Payload::object({{"message", "Unimplemented control request: ping"}}),
                                         WireStream::Control, std::nullopt, WireFrameType::Err}));
  EXPECT_EQ(socket.frames[1], (WireFrame{std::nullopt,
                                         Payload::object({{"kind", "error"}, {"message", "Unimplemented control post: x"}}),
                                         WireStream::Control, EngineChannel::Events, WireFrameType::Post}));
}

// A line break in the peer's text is printed as a backslash and an n, so the debug text stays on
// one line. Faults without a text of their own print just their name.
TEST(Link, LinkFaultDebugEscapesPeerText) {
  EXPECT_EQ(LinkFault::protocol("unknown wire stream: a\nb").debug(),
            "Protocol(Protocol(\"unknown wire stream: a\\nb\"))");
  EXPECT_EQ(LinkFault(LinkFault::Protocol{wire::WireError::truncated()}).debug(), "Protocol(Truncated)");
  EXPECT_EQ(LinkFault(LinkFault::Closed{}).debug(), "Closed");
}

// A connection whose neighbours record what the link asks of them.
struct RecordingServices final : ConnectionServices {
  // Borrowed from the test, which reads it after the run. The services object itself is handed to
  // the connection, so the vector has to outlive it.
  std::vector<std::string>* log;
  // A change in this count tells the link that the monitored inputs moved, even when the request
  // itself failed.
  std::uint64_t monitor = 0;
  bool move_rate = false;
  explicit RecordingServices(std::vector<std::string>* l) : log(l) {}

  // Replaces the handler for sources calls. Each call logs itself and queues an event; the method
  // name then picks the effect: register moves the rate and succeeds, retain raises the count and
  // fails, release just fails. The handler keeps a reference to the context, so it must not
  // outlive it.
  void bind(engine_servant::EngineServantContext& context) override {
    context.surfaces.sources_request = [this, &context](std::string_view method, const Payload&) -> engine_servant::Surfaces::Reply {
      log->push_back("servant");
      context.events.push_back(Payload::object({{"type", "servant-event"}}));
      if (method == "retain") ++monitor;
      if (method == "register") move_rate = true;
      if (method == "release" || method == "retain") return std::unexpected(HostError::message("refused"));
      return Payload("done");
    };
  }
  std::uint64_t monitor_generation() const override { return monitor; }
  // Reports the new rate once after a register and then clears the flag, so later requests see no
  // rate change.
  std::optional<std::uint32_t> follow_share_rate() override {
    if (!move_rate) return std::nullopt;
    move_rate = false;
    return 44100;
  }
  // Asks for a full refresh every time. The release request shows that a failed request gets no
  // refresh from this.
  Refresh after_request(const Payload&, const Payload&) override { return Refresh::Full; }
  Events refresh_program(bool parameters_only) override {
    log->push_back(parameters_only ? "refresh-params" : "refresh");
    return {Payload::object({{"type", "refresh-event"}})};
  }
  void activate_kits() override { log->push_back("activate"); }
};

// Events reach the peer before the answer to the request that caused them. For the first request
// the rate change is written first, although the servant queued its own event earlier, followed by
// the servant event, the refresh event and the answer.
TEST(Link, OutputOrderAfterARequest) {
  std::vector<std::string> log;
  ScriptedSocket socket;
  socket.push(req(1, call("sources", "register")));
  socket.push(req(2, call("sources", "retain")));  // fails but moved the monitored inputs
  socket.push(req(3, call("sources", "release")));     // fails without change: no refresh
  socket.push_close(std::nullopt);
  (void)run(socket, [&log] { return std::make_unique<RecordingServices>(&log); });

  std::vector<std::string> seen;
  for (const WireFrame& f : socket.frames) {
    // Posts are listed by event type and answers by the word for their frame type, so one list
    // shows the order of both.
    seen.push_back(f.frame_type == WireFrameType::Post ? type_of(f) : std::string(f.frame_type.word()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"output-sample-rate-changed", "servant-event", "refresh-event", "res",
                                            "servant-event", "refresh-event", "err", "servant-event", "err"}));
  // Activation follows each request, failed or not. The third request has no refresh before it
  // because it failed and left the monitor count as it was.
  EXPECT_EQ(log, (std::vector<std::string>{"servant", "refresh", "activate", "servant", "refresh", "activate",
                                           "servant", "activate"}));
}

// With a queue in the timeline mode, the link writes nothing to the socket itself. The ping
// answer, the response and the close all go into the queue in the order they arose.
TEST(Link, QueuedModeHandsEverythingToTheQueue) {
  auto queue = std::make_shared<outbound::Outbound>(16);
  ScriptedSocket socket;
  socket.inbound.push_back(Message{Message::Kind::Ping, {7, 8}, {}});
  socket.push(req(1, call("engine", "queryCapabilities")));
  // The text message is a protocol fault, which ends the run and supplies the close for the third
  // queue entry.
  socket.inbound.push_back(Message{Message::Kind::Text, {'x'}, {}});
  const LinkFault fault =
      run(socket, nullptr, TimelineMode::driven(std::make_shared<timeline::SteppedTimeline>(), queue));
  EXPECT_TRUE(fault.is_protocol());
  EXPECT_TRUE(socket.frames.empty());
  EXPECT_TRUE(socket.closes.empty());
  // Items queued before the close are still handed out after it, in a single batch.
  queue->close();
  const auto batch = queue->take_blocking();
  ASSERT_EQ(batch.size(), 3u);
  // The pong repeats the bytes of the ping.
  EXPECT_EQ(batch[0], (outbound::Outgoing{outbound::Outgoing::Pong{{7, 8}}}));
  EXPECT_TRUE(std::holds_alternative<outbound::Outgoing::Frame>(batch[1].value));
  EXPECT_EQ(batch[2], (outbound::Outgoing{outbound::Outgoing::Close{protocol_fault_close_frame()}}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::link

namespace tarvik_engine_host::link {
namespace {
namespace TARVIK_UNITY_ID {

// Every allowlisted call, and a few unknown ones, with every argument shape, as a
// request and as a post: a request gets exactly one answer with its id, a post none;
// the connection stays up.
TEST(Link, EveryCallShapeGetsAnAnswerNeverAFault) {
  // Values that are not argument lists stand beside lists with missing, null, negative or wrongly
  // typed entries. A few fit some calls, so both success and refusal are exercised.
  const Payload shapes[] = {
      payload::Undefined{}, Payload(nullptr), Payload(1.5), Payload("x"), Payload(payload::Bytes{1}),
      Payload::array({}), Payload::array({payload::Undefined{}}), Payload::array({nullptr, nullptr, nullptr}),
      Payload::array({-1, "x", 2}), Payload::array({"nam-model", "id", Payload(payload::Bytes{1})}),
      Payload::array({Payload::object({{"startSeconds", 1}, {"endSeconds", "2"}})}),
      Payload::array({Payload(payload::F32Array{1.0f}), Payload::object({})}),
      Payload::object({{"args", 1}}),
  };
  // Covers empty names, a known surface with an unknown method, and an unknown surface.
  std::vector<std::pair<std::string, std::string>> calls{{"", ""}, {"engine", "missing"}, {"x", "y"}};
  // The calls are read from the table itself, so a method added there is tested without a change
  // here.
  for (const auto& row : engine_allowlist::table()) {
    for (std::string_view m : row.methods) calls.emplace_back(std::string(row.surface), std::string(m));
  }
  ScriptedSocket socket;
  std::uint64_t id = 0;
  for (const auto& [s, m] : calls) {
    for (const Payload& args : shapes) {
      // Each call is sent with 13 shapes as both request and post, plus one request without
      // arguments, which makes 14 ids per call. The first id is 1.
      socket.push(req(++id, call(s, m, args)));
      socket.push(post(call(s, m, args)));
    }
    socket.push(req(++id, call(s, m)));
  }
  socket.push_close(std::nullopt);
  // Ending as Closed shows that the script was read to its last message and that no argument shape
  // became a protocol fault.
  EXPECT_EQ(run(socket), LinkFault(LinkFault::Closed{}));
  std::uint64_t answered = 0;
  for (const WireFrame& f : socket.frames) {
    // Events are skipped because their number depends on the call; just the answers are counted.
    if (f.frame_type == WireFrameType::Post) continue;
    // Answers must carry the ids 1, 2, 3 and so on, so a lost, repeated or reordered one fails
    // here. The comparison after the loop catches answers missing at the end.
    ASSERT_EQ(f.id, ++answered);
  }
  EXPECT_EQ(answered, id);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::link
