// Peak and RMS ballistics of one stereo meter, and the bank of 64 stereo meter slots
// with their per-chunk scratch and clip report that the track and send meters share.
// Everything is sized at construction; the audio thread only advances and publishes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "clip_lane.hpp"

namespace tarvik_engine_host::meter_ballistics {

struct MeterSettings {
  double release_seconds = 0.25;  // held peak falls by e^-1 in this time
  double window_seconds = 0.1;    // RMS window
  double publication_hz = 60.0;   // snapshots per second of rendered audio
};

// One published meter: held peak left, held peak right, RMS left, RMS right.
using MeterRecord = std::array<float, 4>;

class StereoMeterBallistics {
 public:
  // Control side: sizes the window for device rate `rate` (at least 1 is used):
  // n = max(round(window * r), 1) frames, P = max(round(r / hz), 1) frames,
  // decay = exp(-P / (max(release, 2^-52) * r)) as a float.
  StereoMeterBallistics(std::uint32_t rate, const MeterSettings& settings);

  // Audio thread: one frame. Non-finite input counts as 0. After a whole window of
  // silent frames both sums are set to exactly 0 (sums of added and subtracted squares
  // otherwise keep a rounding residue, and the meter would never read silent).
  void advance(float left, float right) noexcept;
  // Audio thread: `frames` frames read from `samples`, frame f at f * stride (left)
  // and f * stride + right_offset (right); the same as `advance` per frame.
  void advance_frames(const float* samples, std::size_t stride, std::size_t right_offset,
                      std::size_t frames) noexcept;
  // Audio thread: `frames` frames of silence: zero-advances while a sum is non-zero,
  // else only the window position moves.
  void advance_silence(std::size_t frames) noexcept;
  // Audio thread: at a publication: held = max(peak, held * decay), peak = 0. Returns
  // bit 1 when the left peak reached full scale (>= 1.0), bit 2 for the right.
  unsigned publish_step() noexcept;
  // Audio thread: empties the window by raising the generation (the rings are not
  // touched), zeroes sums and peaks.
  void reset() noexcept;
  // Audio thread: held peaks and RMS = sqrt(max(sum, 0) / n) as floats; non-finite
  // values read 0.
  MeterRecord reading() const noexcept;

  std::size_t window() const noexcept { return window_; }
  std::size_t interval() const noexcept { return interval_; }
  float decay() const noexcept { return decay_; }
  double sum_left() const noexcept { return sum_left_; }
  double sum_right() const noexcept { return sum_right_; }
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  std::vector<float> ring_left_;
  std::vector<float> ring_right_;
  std::vector<std::uint64_t> stamps_;
  std::size_t window_;
  std::size_t interval_;
  std::uint64_t generation_ = 1;
  double sum_left_ = 0.0;
  double sum_right_ = 0.0;
  std::size_t index_ = 0;
  std::size_t silent_run_ = 0;
  float decay_;
  float held_left_ = 0.0f;
  float held_right_ = 0.0f;
  float peak_left_ = 0.0f;
  float peak_right_ = 0.0f;
};

inline constexpr std::size_t kSlots = 64;
inline constexpr std::size_t kSlotSamples = 256;                       // 128 stereo frames
inline constexpr std::size_t kScratchSamples = kSlots * kSlotSamples;  // 16,384
inline constexpr std::size_t kMaxChunkFrames = 128;

// 64 stereo meters fed through a per-chunk stereo scratch, with their clip report.
class MeterSlots {
 public:
  MeterSlots(std::uint32_t rate, const MeterSettings& settings);

  // Audio thread, contribution contract for every producer of meter signal: on the
  // first contribution to `slot` in this chunk its samples are zeroed and its dirty bit
  // set. Returns the slot's 2 * frames interleaved samples to add into, or an empty
  // span when they would not fit the scratch.
  std::span<float> contribute(std::size_t slot, std::size_t frames) noexcept;

  // Audio thread: re-mixes each overlapping clip through its track (or send) meter taps
  // into the scratch, for a chunk of at most 128 frames.
  void fold_clips(const clip_lane::ClipLane& lane, std::uint64_t window_start, std::size_t frames,
                  bool send_taps) noexcept;

  // Audio thread: when a report is out and acknowledged, clears it and promotes what
  // is pending.
  void settle_report(std::uint64_t ack) noexcept;
  // Audio thread: moves pending clip bits to reported under a new sequence.
  void promote() noexcept;
  // Audio thread: advances every slot for frames [from, from + m) of the chunk.
  void advance_slots(std::size_t from, std::size_t m) noexcept;
  // Audio thread: the publication step of every slot; records clips as pending.
  void publish_slots() noexcept;
  // Audio thread: every slot's reading into `out`.
  void store_records(std::span<MeterRecord> out) const noexcept;
  // Audio thread: every meter reset, clip report cleared.
  void reset() noexcept;
  void end_chunk() noexcept { dirty_ = 0; }

  std::span<const float> scratch() const noexcept { return scratch_; }
  std::uint64_t dirty() const noexcept { return dirty_; }
  const StereoMeterBallistics& slot(std::size_t s) const noexcept { return slots_[s]; }

  std::vector<StereoMeterBallistics> slots_;
  std::vector<float> scratch_;
  std::uint64_t dirty_ = 0;
  std::size_t interval_;
  std::size_t since_ = 0;
  std::uint64_t pending_left_ = 0;
  std::uint64_t pending_right_ = 0;
  std::uint8_t pending_master_ = 0;
  std::uint64_t reported_left_ = 0;
  std::uint64_t reported_right_ = 0;
  std::uint8_t reported_master_ = 0;
  std::uint64_t reported_sequence_ = 0;  // 0: none
  std::uint64_t next_sequence_ = 1;
};

}  // namespace tarvik_engine_host::meter_ballistics
