// The recording surface's events ("input-meters", "recording-input-lost",
// "recording-peaks"), built the same way by the capture thread and by the control
// stream's injected test events.
#pragma once

#include <string>
#include <vector>

#include "payload.hpp"

namespace tarvik_engine_host::recording {

// One track's input meter values (linear, 32-bit as the capture thread measures them).
struct MeterFrame {
  std::string track_id;
  float peak_l = 0.0f;
  float peak_r = 0.0f;
  float rms_l = 0.0f;
  float rms_r = 0.0f;
};

// Any thread: {"type":"input-meters","frames":[{"trackId","peakL","peakR","rmsL","rmsR"}...]}.
payload::Payload input_meters_event(const std::vector<MeterFrame>& frames);

// Any thread: {"type":"recording-input-lost","trackId","reason"}.
payload::Payload recording_input_lost_event(std::string track_id, std::string reason);

// Any thread: {"type":"recording-peaks","trackId","packedMinMax":bytes,"pairCount"}.
payload::Payload recording_peaks_event_with_pair_count(std::string track_id, payload::Bytes packed_min_max,
                                                       double pair_count);

}  // namespace tarvik_engine_host::recording
