// An offline render request: the checks of the page's "render"/"render" arguments, the
// session copy it renders (metronome off) and the neural amp assets it names but the
// connection does not hold.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "asset_residency.hpp"
#include "host_error.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::render_request {

using transport_clock::HostError;

inline constexpr std::uint64_t kMaxFrames = 33'554'432;  // 67,108,864 samples of stereo
inline constexpr std::uint32_t kMaxSampleRate = 768'000;
inline constexpr std::uint32_t kChannels = 2;

struct RenderRequest {
  std::string render_id;
  payload::Payload state;  // the request's session document, metronome switched off
  std::uint64_t start_frame = 0;
  std::uint64_t frame_count = 0;  // 1 to kMaxFrames
  std::uint32_t channel_count = kChannels;
  std::uint32_t sample_rate = 0;  // 1 to kMaxSampleRate
};

// Any thread: the call's "args" value (undefined when absent) to a request, or the
// first refusal in the order the checks are made.
std::expected<RenderRequest, HostError> parse(const payload::Payload& args);

// Any thread: the object's first `key` member; undefined and null count as missing.
const payload::Payload* field(const payload::Payload& object, std::string_view key);

// Any thread: the first `key` member as a finite number, or the refusal for a missing
// or not finite one.
std::expected<double, HostError> number(const payload::Payload& object, std::string_view key);

// Any thread: round(seconds x rate), halves away from zero; refuses negative, infinite
// and NaN seconds and counts that do not fit 64 bits.
std::expected<std::uint64_t, HostError> frames_at(std::uint32_t sample_rate, std::string_view key, double seconds);

// Any thread: a copy of the state whose "metronome" object (when there is one) has its
// first "enabled" member set to false, or ("enabled", false) appended.
payload::Payload suppress_metronome(const payload::Payload& state);

// Connection thread (or the render worker while the connection waits): one object
// {"kind", "id", "label", "reason": "missing"} per distinct neural amp model or cabinet
// impulse response that the state's "neural-amp" effects name and the store lacks.
std::vector<payload::Payload> missing_assets(const payload::Payload& state,
                                             const asset_residency::AssetResidencyStore& store);

}  // namespace tarvik_engine_host::render_request
