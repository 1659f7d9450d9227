// Construction on the control side; measuring and publishing on the audio thread.
#include "track_meters.hpp"

#include <algorithm>

namespace tarvik_engine_host::track_meters {

TrackMeters::TrackMeters(std::uint32_t rate, const MeterSettings& settings)
    : master_(rate, settings), slots_(rate, settings) {}

void TrackMeters::fold_program_chunk(const clip_lane::ClipLane& lane, std::uint64_t window_start,
                                     std::size_t frames) noexcept {
  // The false picks the clips' track-meter contributions; SendMeters passes true to the same call
  // for its own.
  slots_.fold_clips(lane, window_start, frames, false);
}

void TrackMeters::reset() noexcept {
  master_.reset();
  slots_.reset();
}

void TrackMeters::measure_aligned(TrackMeterSink& share, std::uint64_t layout_id,
                                  std::span<const float> buffer, std::size_t sample_count,
                                  std::size_t buffer_channels, std::size_t frames) noexcept {
  slots_.settle_report(share.track_meter_ack());
  sample_count = std::min(sample_count, buffer.size());
  // A channel count of 0 is treated as 1, which keeps the division below defined.
  const std::size_t channels = std::max<std::size_t>(buffer_channels, 1);
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t m = std::min(frames - done, slots_.interval_ - slots_.since_);
    // Frames whose samples lie inside the buffer, then silence for the rest.
    const std::size_t right_offset = channels >= 2 ? 1 : 0;
    // Counts frames whose left and right samples both exist. Stereo with 7 samples gives (7 - 1 -
    // 1) / 2 + 1 = 3, leaving the unpaired last sample out. The size test comes first because the
    // unsigned subtraction would wrap on a buffer too short for one frame.
    const std::size_t whole =
        sample_count >= right_offset + 1 ? (sample_count - right_offset - 1) / channels + 1 : 0;
    // With 100 whole frames, done at 96 and m at 32, 4 frames come from the buffer and 28 count as
    // silence, so master and slots both advance by m.
    const std::size_t inside = whole > done ? std::min(m, whole - done) : 0;
    if (inside > 0) master_.advance_frames(buffer.data() + done * channels, channels, right_offset, inside);
    master_.advance_silence(m - inside);
    slots_.advance_slots(done, m);
    slots_.since_ += m;
    done += m;
    if (slots_.since_ >= slots_.interval_) {
      slots_.since_ = 0;
      // Clip bits are ORed in so that those from earlier intervals survive while a report is
      // outstanding. This comes before promote so that a new report can include this interval's
      // bits.
      slots_.pending_master_ |= static_cast<std::uint8_t>(master_.publish_step());
      slots_.publish_slots();
      if (slots_.reported_sequence_ == 0) slots_.promote();
      slots_.store_records(snapshot_.records);
      snapshot_.master = master_.reading();
      snapshot_.layout_id = layout_id;
      snapshot_.reported_seq = slots_.reported_sequence_;
      snapshot_.clip_left = slots_.reported_left_;
      snapshot_.clip_right = slots_.reported_right_;
      snapshot_.master_clip_bits = slots_.reported_master_;
      share.publish_track_meters(snapshot_);
    }
  }
  slots_.end_chunk();
}

}  // namespace tarvik_engine_host::track_meters
