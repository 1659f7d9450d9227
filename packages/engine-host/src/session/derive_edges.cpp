/*
 * Sorts served calls by how much of the render program they make stale, using only the call's
 * surface and method and, for session calls, the reply. after_post and after_request each return a
 * Refresh, with IfMonitoringChanged as the answer for whatever no rule matches. The other
 * functions read a session's acceptance and loop region and build the event for a refused source
 * rate.
 */
#include "derive_edges.hpp"

namespace tarvik_engine_host::derive_edges {

using payload::Payload;

// A missing or non-string member gives an empty string, which equals none of the names compared
// here, so malformed calls fall through to the default.
std::string call_field(const Payload& call, std::string_view key) {
  const Payload* member = call.get(key);
  return member != nullptr && member->is_string() ? *member->as_string() : std::string();
}

namespace {

bool is_empty_or_not_object(const Payload& call) {
  const payload::Object* members = call.as_object();
  return members == nullptr || members->empty();
}

// Only a real boolean counts: "accepted": 1 or "true" is not acceptance.
bool accepted(const Payload& reply) {
  const Payload* member = reply.get("accepted");
  return member != nullptr && member->is_bool() && *member->as_bool();
}

}  // namespace

Refresh after_post(const Payload& post) {
  if (is_empty_or_not_object(post)) return Refresh::IfMonitoringChanged;
  const std::string surface = call_field(post, "surface");
  const std::string method = call_field(post, "method");
  if (surface == "params" && (method == "setTrackGain" || method == "setTrackPan" || method == "setSendLevel" ||
                              method == "setEffectParam" || method == "setInstrumentParam")) {
    return Refresh::ParametersOnly;
  }
  // Releasing a source or asset asks for a full derivation, the counterpart of the register calls
  // in after_request.
  if ((surface == "sources" || surface == "assetResidency") && method == "release") return Refresh::Full;
  return Refresh::IfMonitoringChanged;
}

// Register calls ask for a full derivation whatever the reply says, while a session call does so
// only when accepted. A reply of {"accepted": false} therefore leaves IfMonitoringChanged.
Refresh after_request(const Payload& request, const Payload& reply) {
  if (is_empty_or_not_object(request)) return Refresh::IfMonitoringChanged;
  const std::string surface = call_field(request, "surface");
  const std::string method = call_field(request, "method");
  if (surface == "sources" && (method == "register" || method == "registerEncoded" || method == "registerByContentId")) {
    return Refresh::Full;
  }
  if (surface == "assetResidency" && (method == "register" || method == "registerByContentId")) return Refresh::Full;
  if (surface == "session" && accepted(reply)) return Refresh::Full;
  return Refresh::IfMonitoringChanged;
}

bool accepted_session(const Payload& request, const Payload& reply) {
  return call_field(request, "surface") == "session" && accepted(reply);
}

// Both ends are needed: 4 and 8 give LoopRegion{4, 8}, but a start alone gives none, not a
// half-open region. The order of the two is not checked here.
std::optional<transport_clock::LoopRegion> session_loop_region(const Payload& mirror) {
  const Payload* region = mirror.get("loopRegion");
  if (region == nullptr || !region->is_object()) return std::nullopt;
  const Payload* start = region->get("startSeconds");
  const Payload* end = region->get("endSeconds");
  if (start == nullptr || end == nullptr || !start->is_number() || !end->is_number()) return std::nullopt;
  return transport_clock::LoopRegion{*start->as_number(), *end->as_number()};
}

Payload rate_refused_event(const SourceRateRefusal& refusal) {
  return Payload::object({{"type", "source-rate-refused"},
                          {"trackId", refusal.track_id},
                          {"sourceId", refusal.source_id},
                          {"sourceSampleRate", refusal.source_sample_rate},
                          {"engineSampleRate", static_cast<double>(refusal.engine_sample_rate)}});
}

}  // namespace tarvik_engine_host::derive_edges
