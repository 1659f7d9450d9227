/*
 * Sends hand-built call payloads through handle_request and handle_post and checks the reply, the
 * events or the exact error text. The fixture offers two connections: a bare one with little more
 * than a clock and a timeline, and a full one with share words and hooks that stand in for the
 * surfaces. Timeline and share words belong to the fixture, so contexts made within one test act
 * on the same state and a later call sees what an earlier one did. The refusal tests also pin down
 * the order of the checks: whether the name is known, then whether this connection serves it in
 * this form, then the arguments.
 */
#include "engine_servant.hpp"

#include <gtest/gtest.h>

#include "engine_allowlist.hpp"

namespace tarvik_engine_host::engine_servant {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Array;
using payload::Payload;
using payload::Undefined;

// Without args the key is left out altogether, which is not the same as an empty array or an array
// holding Undefined. Passing another kind gives a message that names a real method but is not a
// call.
Payload call(std::string_view surface, std::string_view method, std::optional<Payload> args = std::nullopt,
             std::string_view kind = "call") {
  Payload p = Payload::object({{"kind", kind}, {"surface", surface}, {"method", method}});
  if (args) p.push("args", *args);
  return p;
}

// A connection with every object its surfaces need: the hooks record what they got.
class ServantTest : public ::testing::Test {
 protected:
  clock::MonotonicClock clock;
  timeline::SteppedTimeline timeline;
  Events events;
  AtomicShareWords words;
  // These three are references into words, so a test reads here what the handlers write through
  // the pointer that full() hands over.
  std::atomic<std::uint64_t>& metronome = words.metronome_command;
  std::atomic<std::uint64_t>& send_watch = words.send_watch;
  std::atomic<std::uint64_t>& telemetry_watch = words.telemetry_watch;
  // One log for the hooks that record, in the order they ran; a test compares it as a whole, so a
  // missing, extra or swapped call shows.
  std::vector<std::string> seen;

  // No sample rate, a null pointer for the share words and no hooks: a method that needs one of
  // these must answer "Unavailable".
  EngineServantContext bare() { return EngineServantContext{std::nullopt, clock, timeline, events, {}, nullptr, {}}; }

  // The hooks capture this, so a context must not outlive the fixture. Each call builds a new
  // context, but all of them write to the same log and words.
  EngineServantContext full() {
    EngineServantContext ctx{48000u, clock, timeline, events, {true, true, false, true}, &words, {}};
    Surfaces& s = ctx.surfaces;
    s.session_apply = [this](const Payload&) -> Surfaces::Reply {
      seen.push_back("apply");
      return Payload::object({{"accepted", true}});
    };
    // A reboot runs the same hook and would be logged as "apply" too.
    s.session_reboot = s.session_apply;
    s.asset_register = [this](AssetKind k, const std::string& id, const payload::Bytes& b)
        -> std::expected<AssetRegistration, HostError> {
      seen.push_back(std::string(asset_residency::kind_name(k)) + ":" + id);
      // The length comes from the bytes that arrived, so the byteLength in the reply shows that
      // they reached the hook: two bytes give 2.
      return AssetRegistration{false, "sha256:x", b.size()};
    };
    // Refuses each request and logs nothing, so that the path of a surface's own error back to the
    // caller can be checked.
    s.asset_register_by_content_id = [](AssetKind k, const std::string& id, const std::string&)
        -> std::expected<AssetRegistration, HostError> {
      return std::unexpected(HostError(HostError::AssetResidencyRefused{id, "nope", std::string(asset_residency::kind_name(k)), "content-id-mismatch"}));
    };
    s.asset_release = [this](AssetKind, const std::string& id) -> std::expected<void, HostError> {
      seen.push_back("release:" + id);
      return {};
    };
    s.preview_note = [this](const PreviewNote& n) { seen.push_back("note:" + n.track_id); };
    s.play_aux = [](const std::string&, double) -> Surfaces::Reply { return Payload::object({{"id", "aux-1"}}); };
    s.stop_aux = [this](std::string_view id) { seen.push_back("stopAux:" + std::string(id)); };
    // The hook answers with a fixed number and the new state; the handler turns the two into the
    // telemetry word that ShareWords reads.
    s.telemetry_watch = [](const std::string&, const std::string&, bool watch) {
      return TelemetryWatchChange{4, watch ? TelemetryWatchChange::State::On : TelemetryWatchChange::State::Off};
    };
    return ctx;
  }

  // The context is taken by value so that a temporary from full() or bare() can be passed. Success
  // becomes "ok", which matches none of the expected messages, so a call that is wrongly accepted
  // fails the comparison.
  std::string request_error(EngineServantContext ctx, const Payload& p) {
    auto r = handle_request(ctx, p);
    return r ? "ok" : r.error().text();
  }
  std::string post_error(EngineServantContext ctx, const Payload& p) {
    auto r = handle_post(ctx, p);
    return r ? "ok" : r.error().text();
  }
};

TEST(EngineAllowlist, HoldsFiftySixMethodsOnFourteenSurfaces) {
  std::size_t methods = 0;
  // Adds up the rows, so a method moved from one surface to another keeps this total, while one
  // added or removed changes it.
  for (const auto& row : engine_allowlist::table()) methods += row.methods.size();
  EXPECT_EQ(engine_allowlist::table().size(), 14u);
  EXPECT_EQ(methods, 56u);
  EXPECT_TRUE(engine_allowlist::contains("events", "unwatchSendMeters"));
  // Both names are compared with case: a capital in either the surface or the method makes the
  // call unknown.
  EXPECT_FALSE(engine_allowlist::contains("Transport", "play"));
  EXPECT_FALSE(engine_allowlist::contains("transport", "Play"));
}

// A surface or method that is absent or not a string is read as empty text. The number 7 thus
// gives "." with nothing on either side, and a surface of 5 with method "play" gives ".play". A
// missing or different kind makes even transport.play unknown.
TEST_F(ServantTest, UnknownCalls) {
  const std::pair<Payload, std::string> cases[] = {
      {Payload::array({1, 2}), "Unknown engine method: ."},
      {Payload::object({}), "Unknown engine method: ."},
      {Payload(7), "Unknown engine method: ."},
      {call("transport", "play", std::nullopt, "notify"), "Unknown engine method: transport.play"},
      {Payload::object({{"surface", "transport"}, {"method", "play"}}), "Unknown engine method: transport.play"},
      {call("Transport", "play"), "Unknown engine method: Transport.play"},
      {Payload::object({{"kind", "call"}, {"surface", 5}, {"method", "play"}}), "Unknown engine method: .play"},
      {call("engine", "nothing"), "Unknown engine method: engine.nothing"},
  };
  for (const auto& [payload, message] : cases) {
    // Both entry points must refuse with the same words.
    EXPECT_EQ(request_error(full(), payload), message);
    EXPECT_EQ(post_error(full(), payload), message);
  }
}

TEST_F(ServantTest, UnavailableCalls) {
  // Known calls this servant does not serve in this form, on a fully equipped connection.
  const std::pair<std::string, std::string> requests[] = {
      {"transport", "play"}, {"params", "setTrackGain"}, {"metronome", "startCountIn"},
      {"events", "watchSendMeters"}, {"instruments", "describe"}, {"preview", "noteOn"},
      {"assetResidency", "release"},
  };
  // These calls carry no arguments and the message is still "Unavailable", so the form is checked
  // before the arguments. transport.play, for one, is served as a post but not as a request.
  for (const auto& [s, m] : requests) {
    EXPECT_EQ(request_error(full(), call(s, m)), "Unavailable engine method: " + s + "." + m);
  }
  const std::pair<std::string, std::string> posts[] = {
      {"engine", "queryCapabilities"}, {"session", "apply"}, {"devices", "list"}, {"render", "cancel"},
      {"assets", "list"}, {"instruments", "describeParams"}, {"preview", "playAux"},
      {"events", "watchTrackMeters"}, {"events", "unwatchTrackMeters"}, {"assetResidency", "register"},
      {"assetResidency", "registerByContentId"},
  };
  // The same rule the other way round: session.apply without its object argument would be an
  // argument error as a request, but as a post it is already refused for its form.
  for (const auto& [s, m] : posts) {
    EXPECT_EQ(post_error(full(), call(s, m)), "Unavailable engine method: " + s + "." + m);
  }
  // A connection without installer, share, devices, capture or asset library.
  const std::pair<std::string, std::string> bare_requests[] = {
      {"devices", "list"}, {"recording", "arm"}, {"assets", "list"}, {"preview", "playAux"},
  };
  for (const auto& [s, m] : bare_requests) {
    // The argument has the sourceId and offsetSeconds that playAux asks for, so the refusal can
    // only come from what the connection lacks.
    EXPECT_EQ(request_error(bare(), call(s, m, Payload::array({Payload::object({{"sourceId", "a"}, {"offsetSeconds", 0}})}))),
              "Unavailable engine method: " + s + "." + m);
  }
  const std::pair<std::string, std::string> bare_posts[] = {
      {"recording", "disarm"}, {"preview", "noteOn"}, {"preview", "stopAux"}, {"metronome", "exitCountIn"},
      {"events", "watchSendMeters"}, {"events", "watchEffectTelemetry"},
  };
  for (const auto& [s, m] : bare_posts) {
    // No arguments are sent here: preview.noteOn answers "Unavailable" instead of asking for a
    // track id, because the missing hook is noticed first.
    EXPECT_EQ(post_error(bare(), call(s, m)), "Unavailable engine method: " + s + "." + m);
  }
}

// Arguments are checked from the outside in: first their number where it is fixed, then each from
// left to right. For assetResidency.register, two arguments fail on the count, then come the kind,
// the id and the bytes. Undefined counts as a kind not given, whereas null or "amp" counts as
// given but not valid, and the two have different messages.
TEST_F(ServantTest, ArgumentRefusals) {
  const Payload bytes = Payload(payload::Bytes{1, 2, 3});
  struct Case {
    // Selects the entry point, since a method sent in the wrong form would be refused before its
    // arguments are looked at.
    bool post;
    Payload call;
    std::string message;
  };
  const Case cases[] = {
      {false, call("session", "apply"), "session.apply requires an object argument"},
      {false, call("session", "reboot", Payload::array({Undefined{}})), "session.reboot requires an object argument"},
      {true, call("transport", "locate"), "transport.locate requires a numeric argument"},
      {true, call("transport", "locate", Payload::array({"1"})), "transport.locate requires a numeric argument"},
      {true, call("transport", "setLoopRegion", Payload::array({Payload::object({{"startSeconds", 1}})})),
       "transport.setLoopRegion requires { startSeconds, endSeconds } or null"},
      {true, call("transport", "setLoopRegion", Payload::array({5})),
       "transport.setLoopRegion requires { startSeconds, endSeconds } or null"},
      {true, call("preview", "noteOn", Payload::array({7})), "preview.noteOn requires a string track id"},
      {true, call("preview", "noteOn", Payload::array({"t", 60})), "preview.noteOn requires a numeric argument"},
      {true, call("preview", "noteOff", Payload::array({"t"})), "preview.noteOff requires a numeric argument"},
      {true, call("preview", "stopAll"), "preview.stopAll requires a string track id"},
      {true, call("preview", "stopAux", Payload::array({3})), "preview.stopAux requires a string aux id"},
      {false, call("preview", "playAux", Payload::array({Payload::object({{"sourceId", "s"}})})),
       "preview.playAux requires { sourceId, offsetSeconds }"},
      {false, call("preview", "playAux"), "preview.playAux requires { sourceId, offsetSeconds }"},
      {true, call("events", "watchEffectTelemetry", Payload::array({"t"})),
       "events.watchEffectTelemetry requires exactly 2 arguments"},
      {true, call("events", "unwatchEffectTelemetry", Payload::array({1, "e"})),
       "events.unwatchEffectTelemetry requires a string track id"},
      {true, call("events", "watchEffectTelemetry", Payload::array({"t", nullptr})),
       "events.watchEffectTelemetry requires a string effect id"},
      {false, call("assetResidency", "register", Payload::array({"cab-ir", "a"})),
       "assetResidency.register requires exactly 3 arguments"},
      {false, call("assetResidency", "registerByContentId"),
       "assetResidency.registerByContentId requires exactly 3 arguments"},
      {false, call("assetResidency", "register", Payload::array({Undefined{}, "a", bytes})),
       "assetResidency requires kind"},
      {false, call("assetResidency", "register", Payload::array({"amp", "a", bytes})),
       "assetResidency requires a valid asset kind"},
      {false, call("assetResidency", "register", Payload::array({"cab-ir", 1, bytes})),
       "assetResidency requires an asset id"},
      {false, call("assetResidency", "register", Payload::array({"cab-ir", "a", "x"})),
       "assetResidency.register requires bytes"},
      {false, call("assetResidency", "registerByContentId", Payload::array({"cab-ir", "a", bytes})),
       "assetResidency.registerByContentId requires a cache key"},
      {true, call("assetResidency", "release", Payload::array({"cab-ir"})),
       "assetResidency.release requires exactly 2 arguments"},
      {true, call("assetResidency", "release", Payload::array({Undefined{}, "a"})),
       "assetResidency.release requires kind"},
      {true, call("assetResidency", "release", Payload::array({nullptr, "a"})),
       "assetResidency requires a valid asset kind"},
      {true, call("assetResidency", "release", Payload::array({"soundfont", false})),
       "assetResidency.release requires an asset id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.post ? post_error(full(), c.call) : request_error(full(), c.call), c.message);
  }
  EXPECT_TRUE(seen.empty());  // nothing refused reached a surface
}

TEST_F(ServantTest, CapabilitiesDescribeTheConnection) {
  auto ctx = bare();
  // The bare connection has no sample rate, and the reply says so with an explicit null instead of
  // leaving the key out.
  EXPECT_EQ(*handle_request(ctx, call("engine", "queryCapabilities")),
            Payload::object({{"tabCapture", false},
                             {"outputDeviceSelection", false},
                             {"audioInput", false},
                             {"inputDeviceSelection", false},
                             {"inputMonitoring", false},
                             {"midiInput", false},
                             {"outputSampleRate", nullptr}}));
  auto equipped = full();
  EXPECT_EQ(*handle_request(equipped, call("engine", "queryCapabilities")),
            Payload::object({{"tabCapture", false},
                             {"outputDeviceSelection", true},
                             {"audioInput", true},
                             {"inputDeviceSelection", false},
                             {"inputMonitoring", true},
                             {"midiInput", false},
                             {"outputSampleRate", 48000}}));
  const auto probe = handle_request(ctx, call("engine", "clockProbe"));
  ASSERT_TRUE(probe);
  // Less or equal, because both readings can fall on the same clock value; a monotonic clock only
  // rules out that the second is earlier.
  EXPECT_LE(*probe->get("engineRecvMs")->as_number(), *probe->get("engineSendMs")->as_number());
  // Cancelling succeeds with a null reply even on the bare connection.
  EXPECT_TRUE(handle_request(ctx, call("render", "cancel"))->is_null());
}

TEST_F(ServantTest, TransportPostsReturnTheTimelineEvents) {
  auto ctx = bare();
  auto played = handle_post(ctx, call("transport", "play"));
  // The asserts come first because reading the value of a failed result, or an event past the end,
  // would be undefined behaviour.
  ASSERT_TRUE(played);
  ASSERT_EQ(played->size(), 2u);
  EXPECT_EQ(*(*played)[0].get("type")->as_string(), "clock-correspondence");
  EXPECT_EQ(*(*played)[1].get("type")->as_string(), "transport-state");
  // Without args the loop is cleared; locate refuses negatives through the timeline.
  ASSERT_TRUE(handle_post(ctx, call("transport", "setLoopRegion", Payload::array({Payload::object({{"startSeconds", 1}, {"endSeconds", 2}})}))));
  // The region set just before gives this call something to clear; without it the check below
  // would pass even if nothing happened.
  ASSERT_TRUE(handle_post(ctx, call("transport", "setLoopRegion")));
  EXPECT_FALSE(timeline.state().loop_region.has_value());
  // -1 is a number and so passes the argument check; the message is the timeline's own. The second
  // context uses the same timeline, which the next locate then moves to 4.5.
  EXPECT_EQ(post_error(bare(), call("transport", "locate", Payload::array({-1}))), "Position must be non-negative");
  ASSERT_TRUE(handle_post(ctx, call("transport", "locate", Payload::array({4.5}))));
  EXPECT_EQ(timeline.state().position_seconds, 4.5);
}

TEST_F(ServantTest, ShareWords) {
  auto ctx = full();
  for (const char* m : {"startCountIn", "exitCountIn", "cancelCountIn"}) {
    ASSERT_TRUE(handle_post(ctx, call("metronome", m)));
    // The log is borrowed to collect the word after each command. The three values differ, so a
    // reader of the word can tell that a new command has come.
    seen.push_back(std::to_string(metronome.load()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"5", "10", "15"}));

  ASSERT_TRUE(handle_post(ctx, call("events", "unwatchSendMeters")));
  EXPECT_EQ(send_watch.load(), 0u);  // unchanged at count 0
  ASSERT_TRUE(handle_post(ctx, call("events", "watchSendMeters")));
  ASSERT_TRUE(handle_post(ctx, call("events", "watchSendMeters")));
  ASSERT_TRUE(handle_post(ctx, call("events", "unwatchSendMeters")));
  // The low 32 bits hold the number of watchers: 1, 2, then 1 again. The upper half stands at 1
  // after these three changes, so it does not advance with each of them.
  EXPECT_EQ(send_watch.load(), (1ULL << 32) | 1u);
  send_watch = 0xffff'ffffULL;  // saturated count stays
  // One more would carry out of the low half: the count would wrap to 0 and the upper half would
  // change with it.
  change_send_watch(send_watch, true);
  EXPECT_EQ(send_watch.load(), 0xffff'ffffULL);

  ASSERT_TRUE(handle_post(ctx, call("events", "watchEffectTelemetry", Payload::array({"t", "e"}))));
  // The hook's 4 is doubled and the lowest bit tells whether the watch is on: 4 * 2 + 1 = 9, and 8
  // once it is off.
  EXPECT_EQ(telemetry_watch.load(), 9u);
  ASSERT_TRUE(handle_post(ctx, call("events", "unwatchEffectTelemetry", Payload::array({"t", "e"}))));
  EXPECT_EQ(telemetry_watch.load(), 8u);
}

TEST_F(ServantTest, AssetResidencyAndPreviews) {
  auto ctx = full();
  EXPECT_EQ(*handle_request(ctx, call("assetResidency", "register", Payload::array({"nam-model", "m1", Payload(payload::Bytes{1, 2})}))),
            Payload::object({{"status", "registered"}, {"cacheKey", "sha256:x"}, {"byteLength", 2}}));
  const auto refused = handle_request(ctx, call("assetResidency", "registerByContentId", Payload::array({"drum-sample", "d", "key"})));
  ASSERT_FALSE(refused);
  // The error arrives with all its fields as the hook made it, not just as text.
  EXPECT_EQ(refused.error(), HostError(HostError::AssetResidencyRefused{"d", "nope", "drum-sample", "content-id-mismatch"}));
  ASSERT_TRUE(handle_post(ctx, call("assetResidency", "release", Payload::array({"soundfont", "sf"}))));
  ASSERT_TRUE(handle_post(ctx, call("preview", "noteOn", Payload::array({"t", 60, 100}))));
  ASSERT_TRUE(handle_post(ctx, call("preview", "stopAux", Payload::array({"aux-x"}))));
  // The refused registration leaves no entry, since its hook does not log; the other four appear
  // in call order.
  EXPECT_EQ(seen, (std::vector<std::string>{"nam-model:m1", "release:sf", "note:t", "stopAux:aux-x"}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::engine_servant
