// A recording take: the planar audio of one recording, grown on the capture thread under
// the source store's sample limit and registered as an ordinary source at "stop".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

  // Capture thread: appends the whole frames of `samples` (interleaved, `channels` wide)
  // that fit under the limit; the frames left out (0 when everything fit). A take that
  // had to leave frames out is cut at its limit and stays so. A wrong channel count is
  // refused and nothing is appended.
  std::expected<std::uint64_t, capture::CaptureFault> push_up_to_limit(std::span<const float> samples,
                                                                      std::uint64_t channels);
  // Whether input arrived after the take was full (the take ends at its limit).
  bool cut_at_limit() const noexcept { return cut_at_limit_; }

  // Capture thread: whether appending `frames` more frames would grow the planes' storage.
  bool needs_growth(std::uint64_t frames) const noexcept;
  // Capture thread: grows the planes' storage (at least doubling it, up to the limit) so
  // that `frames` more frames append without allocating; may throw std::bad_alloc.
  void grow_for(std::uint64_t frames);

  // A run of silence standing for input dropped by a full capture ring.
  struct Gap {
    std::uint64_t start_frame = 0;
    std::uint64_t frames = 0;
    bool operator==(const Gap&) const = default;
  };
  // Gaps kept for the report; later ones are only counted.
  static constexpr std::size_t kReportedGaps = 64;
  // Capture thread: the `frames` frames from `start_frame` are silence for dropped input
  // (merged with a gap that ends there).
  void note_gap(std::uint64_t start_frame, std::uint64_t frames);
  const std::vector<Gap>& gaps() const noexcept { return gaps_; }
  std::uint64_t gap_count() const noexcept { return gap_count_; }
  std::uint64_t gap_frames() const noexcept { return gap_frames_; }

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
  // Tests: growing the planes past `frames` frames throws std::bad_alloc, as an
  // exhausted heap does.
  void fail_growth_past_frames_for_tests(std::uint64_t frames) noexcept { fail_growth_past_ = frames; }

 private:
  void append(std::span<const float> samples, std::size_t frames);

  std::vector<std::vector<float>> planes_;
  std::uint64_t limit_frames_;
  std::uint32_t sample_rate_;
  std::uint64_t fail_growth_past_ = UINT64_MAX;
  std::vector<Gap> gaps_;
  std::uint64_t gap_count_ = 0;
  std::uint64_t gap_frames_ = 0;
  std::uint64_t last_gap_end_ = 0;
  bool cut_at_limit_ = false;
};

// Any thread: what "stop" adds to its reply for a take cut at its limit or holding gaps:
// {"cutAtLimit", "gapCount", "gapFrames", "gaps": [{"startFrame", "frameCount"}...]}
// (at most kReportedGaps gaps listed); none for a whole take.
std::optional<payload::Payload> capture_report(const TakeBuffer& take);

// Connection thread: registers the take's planes (moved, not copied) as source
// `source_id`; {"sourceId", "frameCount", "sampleRate"} or the store's refusal. A take
// cut at its limit or holding gaps adds "capture" (`capture_report`).
std::expected<payload::Payload, transport_clock::HostError> register_take(sources::SourceStore& store,
                                                                          std::string source_id, TakeBuffer take);

}  // namespace tarvik_engine_host::recording_take
