/*
 * Decodes control messages by their "kind" member and runs them against the timeline, session
 * gate, recording control and preview contract. Requests produce an answer that holds events and a
 * value; posts produce events only, and a post of kind "emit" is dispatched a second time by the
 * kind nested inside it. Failures travel back as HostError values through std::expected. The
 * preview contract may be null and recording test controls may be switched off, so handlers that
 * need them check first and report the control as unavailable.
 */
#include "control_servant.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "recording_events.hpp"

namespace tarvik_engine_host::control_servant {

namespace {

HostError fail(std::string text) { return HostError::message(std::move(text)); }

// The text of the first member `key` when it is a string; empty otherwise.
std::string_view text_member(const Payload& value, std::string_view key) {
  const Payload* member = value.get(key);
  const std::string* text = member ? member->as_string() : nullptr;
  // The view points into the payload's string, so it must not outlive the payload. A missing kind
  // becomes an empty one and ends in the caller's "Unimplemented" error.
  return text ? std::string_view(*text) : std::string_view();
}

// Null stands for both a missing member and one of another type. An empty string is still
// returned, so callers accept it as present.
const std::string* string_member(const Payload& value, std::string_view key) {
  const Payload* member = value.get(key);
  return member ? member->as_string() : nullptr;
}

const double* number_member(const Payload& value, std::string_view key) {
  const Payload* member = value.get(key);
  return member ? member->as_number() : nullptr;
}

// Built with push_back because an initialiser list would copy the event instead of moving it.
Events single(Payload event) {
  Events events;
  events.push_back(std::move(event));
  return events;
}

std::expected<Events, HostError> emit_input_meters(const RecordingControl& recording, const Payload& emit) {
  // Checked before the payload's shape, so a host without test controls answers "Unavailable" even
  // to a malformed message.
  if (auto gate = require_test_control(recording, "inputMeters"); !gate) return std::unexpected(gate.error());
  const Payload* frames_member = emit.get("frames");
  const payload::Array* frames = frames_member ? frames_member->as_array() : nullptr;
  if (!frames) return std::unexpected(fail("inputMeters requires frames"));
  std::vector<recording::MeterFrame> meters;
  meters.reserve(frames->size());
  // The first bad frame rejects the whole message; the event is built only after every frame has
  // passed.
  for (const Payload& frame : *frames) {
    const std::string* track = string_member(frame, "trackId");
    if (!track) return std::unexpected(fail("inputMeters frame requires trackId"));
    recording::MeterFrame meter{*track};
    // Pairs each member name with the field it fills. The pointers refer to this local meter, so
    // it may be moved into the list only after the loop below has written through them.
    const std::pair<std::string_view, float*> values[] = {
        {"peakL", &meter.peak_l}, {"peakR", &meter.peak_r}, {"rmsL", &meter.rms_l}, {"rmsR", &meter.rms_r}};
    for (const auto& [name, target] : values) {
      // All four levels are required; the error names the first one missing or not a number, in
      // the order of the table.
      const double* number = number_member(frame, name);
      if (!number) return std::unexpected(fail("inputMeters frame requires " + std::string(name)));
      *target = to_f32(*number);
    }
    meters.push_back(std::move(meter));
  }
  return single(recording::input_meters_event(meters));
}

std::expected<Events, HostError> emit_recording_input(RecordingControl& recording, const Payload& emit) {
  if (auto gate = require_test_control(recording, "recordingInput"); !gate)
    return std::unexpected(gate.error());
  const std::string* id = string_member(emit, "id");
  if (!id) return std::unexpected(fail("recordingInput requires an id"));
  const Payload* channels_member = emit.get("channels");
  const payload::Array* channels = channels_member ? channels_member->as_array() : nullptr;
  if (!channels) return std::unexpected(fail("recordingInput requires channels"));
  // Samples are copied out of the const payload, and the finished planes are then moved on to the
  // recording.
  std::vector<payload::F32Array> planes;
  planes.reserve(channels->size());
  for (const Payload& channel : *channels) {
    const payload::F32Array* samples = channel.as_f32();
    // A plain array of numbers is refused; each channel must already be a float array.
    if (!samples) return std::unexpected(fail("recordingInput channels must be float arrays"));
    planes.push_back(*samples);
  }
  // The hook may be unset even where test controls are supported, so it is tested before the call
  // and reported with the same text as a closed gate.
  if (!recording.push_recording_input) {
    return std::unexpected(fail("Unavailable engine control: recording.recordingInput"));
  }
  if (auto pushed = recording.push_recording_input(*id, std::move(planes)); !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  // Success reports nothing by itself.
  return Events{};
}

// Only builds the event: the recording is const here and is consulted for the gate alone.
std::expected<Events, HostError> emit_input_lost(const RecordingControl& recording, const Payload& emit) {
  if (auto gate = require_test_control(recording, "recordingInputLost"); !gate) {
    return std::unexpected(gate.error());
  }
  const std::string* track = string_member(emit, "trackId");
  if (!track) return std::unexpected(fail("recordingInputLost requires trackId"));
  const std::string* reason = string_member(emit, "reason");
  if (!reason) return std::unexpected(fail("recordingInputLost requires reason"));
  return single(recording::recording_input_lost_event(*track, *reason));
}

std::expected<Events, HostError> emit_recording_peaks(const RecordingControl& recording,
                                                      const Payload& emit) {
  if (auto gate = require_test_control(recording, "recordingPeaks"); !gate)
    return std::unexpected(gate.error());
  const std::string* track = string_member(emit, "trackId");
  if (!track) return std::unexpected(fail("recordingPeaks requires trackId"));
  const Payload* packed_member = emit.get("packedMinMax");
  const payload::Bytes* packed = packed_member ? packed_member->as_bytes() : nullptr;
  if (!packed) return std::unexpected(fail("recordingPeaks requires packedMinMax"));
  const double* pair_count = number_member(emit, "pairCount");
  if (!pair_count) return std::unexpected(fail("recordingPeaks requires pairCount"));
  // Must be a whole number: 3 passes, while 3.5, -1, NaN and infinity are refused. It is not
  // compared with the size of the packed bytes here.
  const double count = *pair_count;
  // -0 passes (it is not below 0) and is reported as 0.
  if (!std::isfinite(count) || count < 0.0 || std::trunc(count) != count) {
    return std::unexpected(fail("recordingPeaks pairCount must be a non-negative integer"));
  }
  // Adding 0.0 turns -0 into +0 and leaves other counts unchanged.
  return single(recording::recording_peaks_event_with_pair_count(*track, *packed, count + 0.0));
}

// The id is checked before the contract, so a message lacking both reports the missing id. No
// recording gate applies to this kind.
std::expected<Events, HostError> emit_aux_ended(PreviewContract* contract, const Payload& emit) {
  const std::string* id = string_member(emit, "id");
  if (!id) return std::unexpected(fail("auxPreviewEnded requires an id"));
  auto preview = require_preview(contract, "auxPreviewEnded");
  if (!preview) return std::unexpected(preview.error());
  return (*preview)->end_aux(*id);
}

std::expected<Events, HostError> handle_emit(session_gate::SessionGate& gate, RecordingControl& recording,
                                             PreviewContract* contract, const Payload& emit) {
  const std::string_view kind = text_member(emit, "kind");
  if (kind == "checksumNow") {
    auto checksum = gate.checksum_now();
    // The result has two layers: the outer one carries an error, the inner one may be empty
    // without that being a failure.
    if (!checksum) return std::unexpected(std::move(checksum.error()));
    // No mirror yet: nothing to report.
    if (!*checksum) return Events{};
    return single(std::move(**checksum));
  }
  if (kind == "inputMeters") return emit_input_meters(recording, emit);
  if (kind == "recordingInput") return emit_recording_input(recording, emit);
  if (kind == "recordingInputLost") return emit_input_lost(recording, emit);
  if (kind == "recordingPeaks") return emit_recording_peaks(recording, emit);
  if (kind == "auxPreviewEnded") return emit_aux_ended(contract, emit);
  return std::unexpected(fail("Unimplemented control emit: " + std::string(kind)));
}

}  // namespace

// Narrows with IEEE rounding spelled out, because a C++ cast of a double beyond the float range is
// undefined. For example, 3.4028235e38 lies just above the largest float but below the halfway
// point and gives the largest float, while 3.5e38 gives infinity.
float to_f32(double value) noexcept {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two: from here on IEEE
  // rounding gives infinity; below it, the largest float.
  constexpr double kOverflow = 0x1.ffffffp+127;
  // NaN needs its own test: it fails every comparison below and would come out as the lowest
  // finite float.
  if (std::isnan(value) || std::fabs(value) <= kMax) return static_cast<float>(value);
  const float inf = std::numeric_limits<float>::infinity();
  if (std::fabs(value) >= kOverflow) return value > 0 ? inf : -inf;
  return value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
}

// On success the pointer is not null, so callers dereference it without another check. Ownership
// stays with the caller.
std::expected<PreviewContract*, HostError> require_preview(PreviewContract* contract, std::string_view name) {
  if (!contract) return std::unexpected(fail("Unavailable engine control: preview." + std::string(name)));
  return contract;
}

std::expected<void, HostError> require_test_control(const RecordingControl& recording,
                                                    std::string_view name) {
  if (!recording.supports_test_control) {
    return std::unexpected(fail("Unavailable engine control: recording." + std::string(name)));
  }
  return {};
}

Payload error_notice(const HostError& error) {
  return Payload::object({{"kind", "error"}, {"message", error.text()}});
}

std::expected<RequestAnswer, HostError> handle_request(const clock::MonotonicClock& clock,
                                                       timeline::Timeline& timeline,
                                                       PreviewContract* contract, const Payload& payload) {
  const std::string_view kind = text_member(payload, "kind");
  // A ping touches no state; the null value alone is the reply.
  if (kind == "ping") return RequestAnswer{{}, Payload(nullptr)};
  if (kind == "inspect") {
    const std::string_view field = text_member(payload, "field");
    if (field != "activeAux")
      return std::unexpected(fail("Unimplemented control inspection: " + std::string(field)));
    auto preview = require_preview(contract, "activeAux");
    if (!preview) return std::unexpected(preview.error());
    // With no active previews the answer is still an object, whose value is an empty array.
    payload::Array ids;
    for (std::string& id : (*preview)->active_aux()) ids.emplace_back(std::move(id));
    return RequestAnswer{{}, Payload::object({{"value", Payload(std::move(ids))}})};
  }
  if (kind == "codecEcho") {
    const Payload* echoed = payload.get("payload");
    // Only a missing member is refused; what is present is copied back whatever its type.
    if (!echoed) return std::unexpected(fail("codecEcho requires a `payload`"));
    return RequestAnswer{{}, Payload::object({{"value", *echoed}})};
  }
  if (kind == "advanceClock") {
    const double* seconds = number_member(payload, "seconds");
    if (!seconds) return std::unexpected(fail("advanceClock requires a numeric `seconds`"));
    // The timeline moves first, and a failure here returns before the previews have advanced.
    auto events = timeline.advance(clock, *seconds);
    if (!events) return std::unexpected(std::move(events.error()));
    // Previews are optional here, unlike for "inspect". They see the playing state as it is after
    // the timeline's step, and their events follow the timeline's in the answer.
    if (contract) {
      for (Payload& event : contract->advance(timeline.is_playing(), *seconds))
        events->push_back(std::move(event));
    }
    return RequestAnswer{std::move(*events), Payload(nullptr)};
  }
  return std::unexpected(fail("Unimplemented control request: " + std::string(kind)));
}

// Unlike a request, a post has no value to return, so an empty event list means success with
// nothing to report.
std::expected<Events, HostError> handle_post(session_gate::SessionGate& gate, RecordingControl& recording,
                                             PreviewContract* contract, const Payload& payload) {
  const std::string_view kind = text_member(payload, "kind");
  if (kind == "corruptSession") {
    const Payload* corruption = payload.get("corruption");
    if (!corruption) return std::unexpected(fail("corruptSession requires a `corruption`"));
    // Only the error is passed on; a successful corruption produces no event of its own here.
    if (auto done = gate.corrupt(*corruption); !done) return std::unexpected(std::move(done.error()));
    return Events{};
  }
  if (kind == "emit") {
    // The nested object carries its own kind, which handle_emit reads; the outer kind only leads
    // here.
    const Payload* emit = payload.get("emit");
    if (!emit) return std::unexpected(fail("control emit requires an `emit`"));
    return handle_emit(gate, recording, contract, *emit);
  }
  return std::unexpected(fail("Unimplemented control post: " + std::string(kind)));
}

}  // namespace tarvik_engine_host::control_servant
