/*
 * Builds the payload objects of the recording events, each marked by a "type" member that tells
 * the receiver which one it is. The functions keep no state, and strings and bytes taken by value
 * are moved into the result.
 */
#include "recording_events.hpp"

#include <utility>

namespace tarvik_engine_host::recording {

using payload::Payload;

// Frames keep the order given, and an empty list gives an event with an empty "frames" array.
Payload input_meters_event(const std::vector<MeterFrame>& frames) {
  payload::Array list;
  list.reserve(frames.size());
  for (const MeterFrame& f : frames) {
    list.push_back(Payload::object({{"trackId", f.track_id},
                                    {"peakL", static_cast<double>(f.peak_l)},
                                    {"peakR", static_cast<double>(f.peak_r)},
                                    {"rmsL", static_cast<double>(f.rms_l)},
                                    {"rmsR", static_cast<double>(f.rms_r)}}));
  }
  return Payload::object({{"type", "input-meters"}, {"frames", Payload(std::move(list))}});
}

Payload recording_input_lost_event(std::string track_id, std::string reason) {
  return Payload::object(
      {{"type", "recording-input-lost"}, {"trackId", std::move(track_id)}, {"reason", std::move(reason)}});
}

// The pair count is passed through, not derived from the bytes, so the caller must keep them in
// step.
Payload recording_peaks_event_with_pair_count(std::string track_id, payload::Bytes packed_min_max,
                                              double pair_count) {
  return Payload::object({{"type", "recording-peaks"},
                          {"trackId", std::move(track_id)},
                          {"packedMinMax", std::move(packed_min_max)},
                          {"pairCount", pair_count}});
}

}  // namespace tarvik_engine_host::recording
