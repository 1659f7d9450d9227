// What an engine call changed, read from the call's payload and its reply alone: whether
// the render program must be derived again (and whether only live parameters moved),
// whether a session document was accepted, and the loop region a session asks for. Also
// the "source-rate-refused" event that a program refresh reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "payload.hpp"
#include "transport_clock.hpp"

namespace tarvik_engine_host::derive_edges {

// How a call changes what the render program needs.
enum class Refresh {
  Full,                 // derive and install again
  ParametersOnly,       // derive and install again, flagged as caused by live parameters only
  IfMonitoringChanged,  // derive again only when the set of monitored inputs changed meanwhile
};

// A clip whose source plays at another rate than the engine's.
struct RateRefusal {
  std::string track_id;
  std::string source_id;
  double source_sample_rate = 0.0;
  std::uint32_t engine_sample_rate = 0;
};

// Any thread: the text of the call object's first `key` member when it is a string;
// empty otherwise (also when `call` is not an object).
std::string call_field(const payload::Payload& call, std::string_view key);

// Connection thread: the refresh decision after a post that succeeded.
Refresh after_post(const payload::Payload& post);

// Connection thread: the refresh decision after a request that succeeded.
Refresh after_request(const payload::Payload& request, const payload::Payload& reply);

// Any thread: true when the request is a "session" call and the reply's first
// "accepted" member is the boolean true.
bool accepted_session(const payload::Payload& request, const payload::Payload& reply);

// Any thread: the session's first "loopRegion" when it is an object with numeric
// "startSeconds" and "endSeconds" (taken as they stand, unordered pairs included).
std::optional<transport_clock::LoopRegion> session_loop_region(const payload::Payload& mirror);

// Any thread: {"type": "source-rate-refused", "trackId", "sourceId", "sourceSampleRate",
// "engineSampleRate"}.
payload::Payload rate_refused_event(const RateRefusal& refusal);

}  // namespace tarvik_engine_host::derive_edges
