// A recording take: the planar audio of one recording, grown on the capture thread under
// the source store's sample limit and registered as an ordinary source at "stop".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "capture.hpp"
#include "host_error.hpp"
#include "payload.hpp"
#include "sources.hpp"

namespace tarvik_engine_host::recording_take {

// The source store's limit, in samples over all channels.
inline constexpr std::uint64_t kSampleLimit = 67'108'864;

class TakeBuffer {
 public:
  // Any thread: an empty take of `width` planes (1 or 2; 0 is taken as 1) recorded at
  // `sample_rate` Hz, limited to floor(67,108,864 / width) frames per plane.
  TakeBuffer(std::uint64_t width, std::uint32_t sample_rate);

  // Capture thread: appends interleaved samples of `channels` channels, split into the
  // planes; a wrong channel count or a take that would pass its limit is refused and
  // nothing is appended.
  std::expected<void, capture::CaptureFault> push_interleaved(std::span<const float> samples,
                                                              std::uint64_t channels);

  // Capture thread: the refusal push_interleaved would give, without appending.
  std::expected<void, capture::CaptureFault> check(std::uint64_t samples, std::uint64_t channels) const;

  std::uint64_t width() const noexcept { return planes_.size(); }
  std::uint64_t limit_frames() const noexcept { return limit_frames_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  // Frames recorded: the length of the first plane.
  std::uint64_t frames() const noexcept { return planes_.empty() ? 0 : planes_.front().size(); }
  const std::vector<std::vector<float>>& planes() const noexcept { return planes_; }
  // Takes the planes out (the take is left empty).
  std::vector<std::vector<float>> take_planes() noexcept { return std::move(planes_); }

  // Tests: a take with a smaller limit, to reach it quickly.
  void set_limit_frames_for_tests(std::uint64_t frames) noexcept { limit_frames_ = frames; }

 private:
  std::vector<std::vector<float>> planes_;
  std::uint64_t limit_frames_;
  std::uint32_t sample_rate_;
};

// Connection thread: registers the take's planes (moved, not copied) as source
// `source_id`; {"sourceId", "frameCount", "sampleRate"} or the store's refusal.
std::expected<payload::Payload, transport_clock::HostError> register_take(sources::SourceStore& store,
                                                                          std::string source_id, TakeBuffer take);

}  // namespace tarvik_engine_host::recording_take
