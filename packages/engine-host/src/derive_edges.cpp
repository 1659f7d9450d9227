/*
 * Classifies engine calls by the surface and method strings in their payload, and keeps no state
 * between calls. Fields are read leniently: a missing or wrongly typed one reads as an empty
 * string, matches none of the known names and ends in the IfMonitoringChanged result. Posts are
 * judged by the call alone, while session requests also depend on the reply. The remaining
 * functions read a loop region out of a session and build the event for a refused sample rate.
 */
#include "derive_edges.hpp"

#include <array>

namespace tarvik_engine_host::derive_edges {

using payload::Payload;

// Returns a copy, so the result may outlive the payload. Callers cannot tell a missing member from
// an empty string, and need not, since they compare against non-empty names.
std::string call_field(const Payload& call, std::string_view key) {
  const Payload* member = call.get(key);
  if (member == nullptr || !member->is_string()) return {};
  return *member->as_string();
}

namespace {

// The null test has to come first, as as_object gives null for a payload that is no object.
bool empty_or_not_object(const Payload& call) {
  const payload::Object* members = call.as_object();
  return members == nullptr || members->empty();
}

// Matching is exact and case-sensitive, so "settrackgain" is not found.
template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

// Strict on type: a missing member, the number 1 or the text "true" all count as not accepted.
bool reply_accepted(const Payload& reply) {
  const Payload* accepted = reply.get("accepted");
  return accepted != nullptr && accepted->is_bool() && *accepted->as_bool();
}

}  // namespace

// Surface and method must match together: "params" with "setTrackPan" gives ParametersOnly, while
// "params" with an unlisted method falls through to IfMonitoringChanged. A new live parameter
// method therefore has to be added to the list here.
Refresh after_post(const Payload& post) {
  if (empty_or_not_object(post)) return Refresh::IfMonitoringChanged;
  const std::string surface = call_field(post, "surface");
  const std::string method = call_field(post, "method");
  static constexpr std::array<std::string_view, 5> kParameterMethods = {
      "setTrackGain", "setTrackPan", "setSendLevel", "setEffectParam", "setInstrumentParam"};
  if (surface == "params" && one_of(method, kParameterMethods)) return Refresh::ParametersOnly;
  if ((surface == "sources" || surface == "assetResidency") && method == "release") return Refresh::Full;
  return Refresh::IfMonitoringChanged;
}

Refresh after_request(const Payload& request, const Payload& reply) {
  if (empty_or_not_object(request)) return Refresh::IfMonitoringChanged;
  const std::string surface = call_field(request, "surface");
  const std::string method = call_field(request, "method");
  static constexpr std::array<std::string_view, 3> kSourceRegistrations = {"register", "registerEncoded",
                                                                            "registerByContentId"};
  // Shorter than the list for sources: "registerEncoded" on "assetResidency" does not lead to a
  // full refresh.
  static constexpr std::array<std::string_view, 2> kAssetRegistrations = {"register", "registerByContentId"};
  if (surface == "sources" && one_of(method, kSourceRegistrations)) return Refresh::Full;
  if (surface == "assetResidency" && one_of(method, kAssetRegistrations)) return Refresh::Full;
  // The method is not looked at for sessions; the reply alone decides, so a rejected document does
  // not force a new derivation.
  if (surface == "session") return reply_accepted(reply) ? Refresh::Full : Refresh::IfMonitoringChanged;
  return Refresh::IfMonitoringChanged;
}

bool accepted_session(const Payload& request, const Payload& reply) {
  return call_field(request, "surface") == "session" && reply_accepted(reply);
}

// Each member is checked for presence and type before it is dereferenced; one bad bound discards
// the whole region rather than yielding half of it.
std::optional<transport_clock::LoopRegion> session_loop_region(const Payload& mirror) {
  const Payload* region = mirror.get("loopRegion");
  if (region == nullptr || !region->is_object()) return std::nullopt;
  const Payload* start = region->get("startSeconds");
  const Payload* end = region->get("endSeconds");
  if (start == nullptr || end == nullptr || !start->is_number() || !end->is_number()) return std::nullopt;
  return transport_clock::LoopRegion{*start->as_number(), *end->as_number()};
}

// The engine rate is widened to double so that both rates enter the payload as the same type; a
// 32-bit integer converts exactly.
Payload rate_refused_event(const RateRefusal& refusal) {
  return Payload::object({{"type", "source-rate-refused"},
                          {"trackId", refusal.track_id},
                          {"sourceId", refusal.source_id},
                          {"sourceSampleRate", refusal.source_sample_rate},
                          {"engineSampleRate", static_cast<double>(refusal.engine_sample_rate)}});
}

}  // namespace tarvik_engine_host::derive_edges
