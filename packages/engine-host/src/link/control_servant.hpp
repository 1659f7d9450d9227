// The "control" stream: calls that serve tests and diagnostics rather than the product
// (liveness ping, codec echo, stepping the clock, preview inspection, injected capture
// events, session checksum and corruption). Control calls never refresh the render
// program. Keeps no state of its own.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "host_error.hpp"
#include "payload.hpp"
#include "preview_contract.hpp"
#include "session_gate.hpp"
#include "timeline.hpp"

namespace tarvik_engine_host::control_servant {

using payload::Payload;
using preview_contract::PreviewContract;
using transport_clock::Events;
using transport_clock::HostError;

// What the control stream needs of the connection's recording surface.
struct RecordingControl {
  // True when the surface has a capture backend whose `supports_test_control` is true
  // (the scripted capture of the recording contract host).
  bool supports_test_control = false;
  // RecordingSurface::push_recording_input: test input for a recording (id, planar
  // channels). Absent when there is no capture backend.
  std::function<std::expected<void, HostError>(const std::string& id,
                                               std::vector<payload::F32Array> channels)>
      push_recording_input;
};

// A control request's answer: events (sent first, as engine events) and the reply.
struct RequestAnswer {
  Events events;
  Payload reply;
};

// Connection thread: serves a control "req" by its "kind": "ping", "inspect",
// "codecEcho", "advanceClock".
std::expected<RequestAnswer, HostError> handle_request(const clock::MonotonicClock& clock,
                                                       timeline::Timeline& timeline,
                                                       PreviewContract* contract, const Payload& payload);

// Connection thread: serves a control "post" on the "sync" channel by its "kind":
// "corruptSession", "emit".
std::expected<Events, HostError> handle_post(session_gate::SessionGate& gate, RecordingControl& recording,
                                             PreviewContract* contract, const Payload& payload);

// Any thread: {"kind":"error","message"} for a failed control post.
Payload error_notice(const HostError& error);

// Connection thread: the contract, or "Unavailable engine control: preview.{name}".
std::expected<PreviewContract*, HostError> require_preview(PreviewContract* contract, std::string_view name);

// Connection thread: passes with test control, else
// "Unavailable engine control: recording.{name}".
std::expected<void, HostError> require_test_control(const RecordingControl& recording, std::string_view name);

// Any thread: a payload number as a 32-bit float with IEEE rounding; magnitudes past
// the float range become infinities instead of undefined behaviour.
float to_f32(double value) noexcept;

}  // namespace tarvik_engine_host::control_servant
