// Feeds arbitrary frames to the session gate, the canonical checksum, the parameter
// overlay and the control servant, as a peer could: any document shape must end in a
// reply or a refusal, never a crash or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "clock.hpp"
#include "control_servant.hpp"
#include "params.hpp"
#include "session_checksum.hpp"
#include "session_gate.hpp"
#include "timeline.hpp"
#include "wire.hpp"

namespace teh = tarvik_engine_host;
using teh::payload::Payload;

namespace {

const Payload& first_arg(const Payload& payload) {
  static const Payload missing;
  const Payload* args = payload.get("args");
  const auto* array = args ? args->as_array() : nullptr;
  return array && !array->empty() ? array->front() : missing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = teh::wire::decode_frame(std::span<const std::uint8_t>(data, size));
  if (!frame) return 0;
  const Payload& payload = frame->payload;

  static const teh::clock::MonotonicClock clock;
  teh::session_gate::SessionGate gate;
  teh::params::ParamOverlay overlay;
  teh::timeline::SteppedTimeline timeline;
  teh::control_servant::RecordingControl recording;
  recording.supports_test_control = (size & 1) != 0;
  recording.push_recording_input = [](const std::string&, std::vector<teh::payload::F32Array>)
      -> std::expected<void, teh::transport_clock::HostError> { return {}; };

  // The payload as a whole document, and as the arguments of the session calls.
  (void)gate.apply(payload);
  (void)gate.apply(first_arg(payload));
  (void)gate.reboot(first_arg(payload));
  (void)gate.checksum_now();
  (void)gate.corrupt(payload);
  (void)gate.corrupt(first_arg(payload));
  (void)gate.checksum_now();
  std::string text;
  (void)teh::session_checksum::stable_stringify(payload, text);

  const Payload* method = payload.get("method");
  const Payload* args = payload.get("args");
  if (method && method->is_string() && args)
    (void)teh::params::handle_post(overlay, *method->as_string(), *args);
  for (const char* m : {"setTrackGain", "setSendLevel", "setEffectParam", "setInstrumentParam"}) {
    (void)teh::params::handle_post(overlay, m, args ? *args : payload);
  }

  (void)teh::control_servant::handle_request(clock, timeline, nullptr, payload);
  timeline.play(clock);
  (void)teh::control_servant::handle_request(clock, timeline, nullptr, payload);
  (void)teh::control_servant::handle_post(gate, recording, nullptr, payload);
  return 0;
}
