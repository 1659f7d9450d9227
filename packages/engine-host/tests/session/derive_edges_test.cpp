/*
 * Checks how much has to be refreshed after a message to the engine, along with two small
 * conversions next to that decision. after_post sees only the message, while after_request also
 * gets the reply, so a session document that was not accepted does not cause a full refresh. The
 * checks share no state.
 */
#include "derive_edges.hpp"

#include <gtest/gtest.h>

namespace tarvik_engine_host::derive_edges {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Payload;

// The surface is a payload so that a test can pass something other than text.
Payload call(Payload surface, std::string_view method) {
  return Payload::object({{"kind", "call"}, {"surface", std::move(surface)}, {"method", method}});
}

TEST(DeriveEdges, Decisions) {
  const Payload accepted = Payload::object({{"revision", 2}, {"accepted", true}});
  const Payload stale = Payload::object({{"revision", 1}, {"accepted", false}});
  EXPECT_EQ(after_post(call("params", "setTrackPan")), Refresh::ParametersOnly);
  EXPECT_EQ(after_post(call("sources", "release")), Refresh::Full);
  EXPECT_EQ(after_post(call("assetResidency", "release")), Refresh::Full);
  EXPECT_EQ(after_post(call("transport", "play")), Refresh::IfMonitoringChanged);
  // A message that is not a call object falls back to the same answer as a transport call.
  EXPECT_EQ(after_post(Payload::array({})), Refresh::IfMonitoringChanged);
  EXPECT_EQ(after_request(call("sources", "registerEncoded"), Payload(nullptr)), Refresh::Full);
  EXPECT_EQ(after_request(call("assetResidency", "registerByContentId"), Payload(nullptr)), Refresh::Full);
  EXPECT_EQ(after_request(call("session", "apply"), accepted), Refresh::Full);
  EXPECT_EQ(after_request(call("session", "apply"), stale), Refresh::IfMonitoringChanged);
  EXPECT_TRUE(accepted_session(call("session", "reboot"), accepted));
  EXPECT_FALSE(accepted_session(call("session", "apply"), stale));
  EXPECT_FALSE(accepted_session(call("engine", "apply"), accepted));
  // A field that is not text reads as empty, so it matches no surface name.
  EXPECT_EQ(call_field(call(5, "x"), "surface"), "");
}

TEST(DeriveEdges, LoopRegionOfADocument) {
  auto doc = [](Payload region) { return Payload::object({{"revision", 1}, {"loopRegion", std::move(region)}}); };
  EXPECT_FALSE(session_loop_region(doc(nullptr)));
  EXPECT_FALSE(session_loop_region(doc(Payload::object({{"startSeconds", 1}}))));
  EXPECT_FALSE(session_loop_region(Payload::object({{"revision", 1}})));
  // The bounds are passed on as given, even with the end before the start. A region lacking its
  // end gives none.
  EXPECT_EQ(session_loop_region(doc(Payload::object({{"startSeconds", 4}, {"endSeconds", 2}}))),
            (transport_clock::LoopRegion{4, 2}));
}

TEST(DeriveEdges, RateRefusedEvent) {
  EXPECT_EQ(rate_refused_event({"t", "s", 48000, 44100}),
            Payload::object({{"type", "source-rate-refused"},
                             {"trackId", "t"},
                             {"sourceId", "s"},
                             {"sourceSampleRate", 48000},
                             {"engineSampleRate", 44100}}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::derive_edges
