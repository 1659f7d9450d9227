// Planar PCM of registered sources: the decoded-PCM limit and its messages, and copying
// a window of a source back out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "media_decode.hpp"
#include "source_window.hpp"

namespace tarvik_engine_host::source_pcm {

using media_decode::Plane;

// Largest frames x channels of any registered source and of any "getPcm" window (2^26,
// about 11 min 39 s of stereo at 48 kHz).
inline constexpr std::uint64_t decoded_pcm_limit = 67'108'864;
// Samples all of one connection's registered sources may hold together: 16 sources at the
// limit above, 4 GiB of float samples, about 3 h 6 min of 48 kHz stereo.
inline constexpr std::uint64_t connection_pcm_budget = 1'073'741'824;

// Any thread: whether frames x channels exceeds the decoded-PCM limit (or overflows).
bool exceeds_limit(std::uint64_t frames, std::uint64_t channels) noexcept;

// Any thread: the limit refusal, "{what} exceeds the native engine's current decoded-PCM
// limit of 67108864 samples (roughly 11 min 39 sec at 48 kHz stereo); {advice}.
// Requested footprint: {frames} frames x {channels} channels".
std::string limit_message(std::string_view what, std::string_view advice, std::uint64_t frames,
                          std::uint64_t channels);

// Any thread: the length of the longest plane.
std::uint64_t longest_plane(const std::vector<Plane>& planes) noexcept;

// Connection thread: `count` samples of each plane from `start`; samples past a plane's
// end are 0. The caller has checked the window against the limit.
std::vector<std::vector<float>> copy_window(const source_window::ResidentSource& source,
                                            std::uint64_t start, std::uint64_t count);

}  // namespace tarvik_engine_host::source_pcm
