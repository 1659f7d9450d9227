// Construction on the control side; measuring and publishing on the audio thread.
#include "track_meters.hpp"

#include <algorithm>

namespace tarvik_engine_host::track_meters {

// Makes one attempt without retrying. A false result can leave `out` partly overwritten, so use it
// only on true.
bool read_snapshot(const TrackMeterShare& share, TrackMeterSnapshot& out) noexcept {
  const std::uint64_t before = share.sequence.load(std::memory_order_acquire);
  if (before % 2 != 0) return false;
  for (std::size_t s = 0; s < out.slots.size(); ++s) out.slots[s] = share.slots[s].load();
  out.master = share.master.load();
  out.layout_id = share.layout_id.load(std::memory_order_relaxed);
  out.reported_sequence = share.reported_sequence.load(std::memory_order_relaxed);
  out.reported_left = share.reported_left.load(std::memory_order_relaxed);
  out.reported_right = share.reported_right.load(std::memory_order_relaxed);
  out.reported_master = share.reported_master.load(std::memory_order_relaxed);
  // Keeps the field loads above ahead of the final counter load; otherwise the counter could be
  // checked before the copy is complete.
  std::atomic_thread_fence(std::memory_order_acquire);
  return share.sequence.load(std::memory_order_relaxed) == before;
}

TrackMeters::TrackMeters(std::uint32_t rate, const MeterSettings& settings)
    : master_(rate, settings), slots_(rate, settings) {}

// Belongs before measure_aligned for the same chunk, which measures the slots and then ends the
// chunk.
void TrackMeters::fold_program_chunk(const clip_lane::ClipLane& lane, std::uint64_t window_start,
                                     std::size_t frames) noexcept {
  slots_.fold_clips(lane, window_start, frames, false);
}

// Leaves the share alone, so readers keep getting the last published values until the next
// interval completes.
void TrackMeters::reset() noexcept {
  master_.reset();
  slots_.reset();
}

void TrackMeters::measure_aligned(TrackMeterShare& share, std::uint64_t layout_id, std::span<const float> buffer,
                                  std::size_t sample_count, std::size_t buffer_channels, std::size_t frames) noexcept {
  slots_.settle_report(share.ack.load(std::memory_order_acquire));
  sample_count = std::min(sample_count, buffer.size());
  const std::size_t channels = std::max<std::size_t>(buffer_channels, 1);
  std::size_t done = 0;
  while (done < frames) {
    // Each slice stops at the interval boundary: with interval_ 800, since_ 750 and 128 frames,
    // slices of 50 and 78 have a publish between them.
    const std::size_t m = std::min(frames - done, slots_.interval_ - slots_.since_);
    // Frames whose samples lie inside the buffer, then silence for the rest.
    const std::size_t right_offset = channels >= 2 ? 1 : 0;
    // A frame counts once its left and right samples fit: 7 samples in 2 channels give (7 - 1 - 1)
    // / 2 + 1 = 3. The guard prevents unsigned wraparound on short buffers.
    const std::size_t whole = sample_count >= right_offset + 1 ? (sample_count - right_offset - 1) / channels + 1 : 0;
    const std::size_t inside = whole > done ? std::min(m, whole - done) : 0;
    master_.advance_frames(buffer.data() + done * channels, channels, right_offset, inside);
    master_.advance_silence(m - inside);
    slots_.advance_slots(done, m);
    slots_.since_ += m;
    done += m;
    if (slots_.since_ >= slots_.interval_) {
      slots_.since_ = 0;
      slots_.pending_master_ |= static_cast<std::uint8_t>(master_.publish_step());
      slots_.publish_slots();
      // A nonzero sequence means a report is still outstanding, so it is not replaced. Promoting
      // before publish puts a new report in this same snapshot.
      if (slots_.reported_sequence_ == 0) slots_.promote();
      publish(share, layout_id);
    }
  }
  slots_.end_chunk();
}

// Needs a single writer, since two overlapping increments would make the counter even mid-write.
// The last increment also releases the field stores to readers that acquire it.
void TrackMeters::publish(TrackMeterShare& share, std::uint64_t layout_id) noexcept {
  share.sequence.fetch_add(1);  // odd: being written
  slots_.store_records(share.slots);
  share.master.store(master_.reading());
  share.layout_id.store(layout_id, std::memory_order_relaxed);
  share.reported_sequence.store(slots_.reported_sequence_, std::memory_order_relaxed);
  share.reported_left.store(slots_.reported_left_, std::memory_order_relaxed);
  share.reported_right.store(slots_.reported_right_, std::memory_order_relaxed);
  share.reported_master.store(slots_.reported_master_, std::memory_order_relaxed);
  share.sequence.fetch_add(1);  // even again
}

}  // namespace tarvik_engine_host::track_meters
