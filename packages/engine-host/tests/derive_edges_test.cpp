// What a call changed: refresh decisions, accepted sessions, loop regions and the rate
// refusal event.
#include <gtest/gtest.h>

#include "derive_edges.hpp"

namespace {

namespace de = tarvik_engine_host::derive_edges;
using de::Refresh;
using tarvik_engine_host::payload::Payload;

// Takes payloads instead of strings so that a case can supply a surface or method of the wrong
// type, such as the number 3.0.
Payload call(Payload surface, Payload method) {
  return Payload::object({{"kind", "call"}, {"surface", std::move(surface)}, {"method", std::move(method)}});
}

struct PostCase {
  Payload post;
  Refresh expected;
};

TEST(DeriveEdges, AfterPost) {
  // Surface and method decide together. The set calls on params need only a parameter refresh, but
  // clear on the same surface does not qualify; release is a full refresh for sources and
  // assetResidency, and falls back to IfMonitoringChanged when the surface is not a string. Posts
  // that are empty or not objects take that same fallback.
  const PostCase cases[] = {
      {call("params", "setTrackGain"), Refresh::ParametersOnly},
      {call("params", "setTrackPan"), Refresh::ParametersOnly},
      {call("params", "setSendLevel"), Refresh::ParametersOnly},
      {call("params", "setEffectParam"), Refresh::ParametersOnly},
      {call("params", "setInstrumentParam"), Refresh::ParametersOnly},
      {call("params", "clear"), Refresh::IfMonitoringChanged},
      {call("sources", "release"), Refresh::Full},
      {call("assetResidency", "release"), Refresh::Full},
      {call("sources", "register"), Refresh::IfMonitoringChanged},
      {call("transport", "play"), Refresh::IfMonitoringChanged},
      {call(Payload(3.0), "release"), Refresh::IfMonitoringChanged},
      {Payload::object({}), Refresh::IfMonitoringChanged},
      {Payload("params"), Refresh::IfMonitoringChanged},
  };
  for (const PostCase& c : cases) EXPECT_EQ(de::after_post(c.post), c.expected) << de::call_field(c.post, "method");
}

TEST(DeriveEdges, AfterRequestAndAcceptedSession) {
  const Payload accepted = Payload::object({{"accepted", true}, {"revision", 2}});
  const Payload stale = Payload::object({{"accepted", false}, {"revision", 1}});
  // The text "true" is not the boolean true, so this reply must not count as accepted.
  const Payload accepted_text = Payload::object({{"accepted", "true"}});
  // Holds the same key twice. The first member wins, so the reply reads as not accepted.
  const Payload later_true = Payload::object({{"accepted", false}, {"accepted", true}});
  struct Case {
    Payload request;
    Payload reply;
    Refresh expected;
    bool accepted_session;
  };
  // Registrations give a full refresh even with a null reply, though registerEncoded does so for
  // sources and not for assetResidency. Session calls depend on the reply, and an accepted reply
  // means nothing on another surface such as engine.
  const Case cases[] = {
      {call("sources", "register"), Payload(nullptr), Refresh::Full, false},
      {call("sources", "registerEncoded"), Payload(nullptr), Refresh::Full, false},
      {call("sources", "registerByContentId"), Payload(nullptr), Refresh::Full, false},
      {call("assetResidency", "register"), Payload(nullptr), Refresh::Full, false},
      {call("assetResidency", "registerByContentId"), Payload(nullptr), Refresh::Full, false},
      {call("assetResidency", "registerEncoded"), Payload(nullptr), Refresh::IfMonitoringChanged, false},
      {call("session", "apply"), accepted, Refresh::Full, true},
      {call("session", "reboot"), accepted, Refresh::Full, true},
      {call("session", "apply"), stale, Refresh::IfMonitoringChanged, false},
      {call("session", "apply"), accepted_text, Refresh::IfMonitoringChanged, false},
      {call("session", "apply"), later_true, Refresh::IfMonitoringChanged, false},
      {call("engine", "queryCapabilities"), accepted, Refresh::IfMonitoringChanged, false},
      {Payload::object({}), accepted, Refresh::IfMonitoringChanged, false},
      {Payload(nullptr), accepted, Refresh::IfMonitoringChanged, false},
  };
  // Both functions get the same pair, which ties an accepted session to a full refresh while
  // letting registrations refresh without one.
  for (const Case& c : cases) {
    EXPECT_EQ(de::after_request(c.request, c.reply), c.expected) << de::call_field(c.request, "method");
    EXPECT_EQ(de::accepted_session(c.request, c.reply), c.accepted_session) << de::call_field(c.request, "method");
  }
}

TEST(DeriveEdges, CallFieldTakesTheFirstStringMember) {
  // A member that is not a string reads as empty text, the same as a missing one, so callers
  // cannot tell the two apart.
  EXPECT_EQ(de::call_field(call(Payload(3.0), "apply"), "surface"), "");
  EXPECT_EQ(de::call_field(Payload::object({{"surface", "a"}, {"surface", "b"}}), "surface"), "a");
  // An array that contains the name is still not an object with that member.
  EXPECT_EQ(de::call_field(Payload::array({"surface"}), "surface"), "");
  EXPECT_EQ(de::call_field(call("session", "apply"), "method"), "apply");
}

TEST(DeriveEdges, SessionLoopRegion) {
  using tarvik_engine_host::transport_clock::LoopRegion;
  auto region = [](Payload value) { return de::session_loop_region(Payload::object({{"loopRegion", value}})); };
  // The bounds are passed on as they came: a region ending before it starts is neither swapped nor
  // rejected here.
  EXPECT_EQ(region(Payload::object({{"startSeconds", 4.0}, {"endSeconds", 2.0}})), (LoopRegion{4.0, 2.0}));
  // With endSeconds given twice, the first value, 3.5, is kept and 9.0 is ignored.
  EXPECT_EQ(region(Payload::object({{"startSeconds", 1.0}, {"endSeconds", 3.5}, {"endSeconds", 9.0}})),
            (LoopRegion{1.0, 3.5}));
  // A region needs both bounds as numbers. A null, a missing end, a start given as text or an
  // array yields no region rather than a partly filled one.
  EXPECT_EQ(region(Payload(nullptr)), std::nullopt);
  EXPECT_EQ(region(Payload::object({{"startSeconds", 4.0}})), std::nullopt);
  EXPECT_EQ(region(Payload::object({{"startSeconds", "4"}, {"endSeconds", 5.0}})), std::nullopt);
  EXPECT_EQ(region(Payload::array({1.0, 2.0})), std::nullopt);
  // A session without the member, or one that is not an object at all, is treated like a session
  // with no loop.
  EXPECT_EQ(de::session_loop_region(Payload::object({})), std::nullopt);
  EXPECT_EQ(de::session_loop_region(Payload(nullptr)), std::nullopt);
}

TEST(DeriveEdges, RateRefusedEvent) {
  // The engine rate goes in as the integer 44100 and must come out as a plain number equal to
  // 44100.0, alongside the source rate.
  const Payload event = de::rate_refused_event({"t1", "s1", 48000.0, 44100});
  EXPECT_EQ(event, Payload::object({{"type", "source-rate-refused"},
                                    {"trackId", "t1"},
                                    {"sourceId", "s1"},
                                    {"sourceSampleRate", 48000.0},
                                    {"engineSampleRate", 44100.0}}));
  EXPECT_TRUE(event.get("engineSampleRate")->is_number());
}

}  // namespace
