// What a served call changed, read from the call's own payload and its reply: whether
// the render program must be derived again, whether a session document was accepted,
// and the loop region a session document asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "payload.hpp"
#include "transport_clock.hpp"

namespace tarvik_engine_host::derive_edges {

enum class Refresh {
  Full,                 // derive and install the program again
  ParametersOnly,       // the same, caused by live parameters alone
  IfMonitoringChanged,  // only when the monitored inputs changed during the call
};

// Any thread: the first member `key` of the call when it is a string; else empty.
std::string call_field(const payload::Payload& call, std::string_view key);

// Connection thread: the decision after a post that succeeded.
Refresh after_post(const payload::Payload& post);

// Connection thread: the decision after a request that succeeded.
Refresh after_request(const payload::Payload& request, const payload::Payload& reply);

// Connection thread: true when the request was a "session" call and the reply's first
// "accepted" member is the boolean true.
bool accepted_session(const payload::Payload& request, const payload::Payload& reply);

// Connection thread: the document's first "loopRegion" when it is an object whose first
// "startSeconds" and "endSeconds" are numbers, as they stand; else none.
std::optional<transport_clock::LoopRegion> session_loop_region(const payload::Payload& mirror);

struct SourceRateRefusal {
  std::string track_id;
  std::string source_id;
  double source_sample_rate = 0.0;
  std::uint32_t engine_sample_rate = 0;
};

// Any thread: {"type":"source-rate-refused","trackId","sourceId","sourceSampleRate","engineSampleRate"}.
payload::Payload rate_refused_event(const SourceRateRefusal& refusal);

}  // namespace tarvik_engine_host::derive_edges
