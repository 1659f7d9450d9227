/*
 * Moves meter, telemetry, log, loop, locate and metronome data between threads through atomics,
 * without locks. Snapshot publishers open a SeqWrite on their group's counter, store the fields
 * and let the destructor close it; the matching readers run their loads inside seq_read and hand
 * out the copy only if the counter was even and unchanged. Logs and locate requests have no such
 * counter: their payload is stored first and a head or generation word last. The loop hand-shake
 * joins both, as the request's counter value comes back in loop_applied_ once the region has been
 * applied.
 */
#include "render_share.hpp"

namespace tarvik_engine_host::render_share {

namespace {

// Orders of the sequence-counted fields: see the protocol in the header.
constexpr auto kStore = std::memory_order_release;
constexpr auto kLoad = std::memory_order_acquire;
// Log entries: announced by their head word; readers check each entry's count.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Elements are atomic one by one, not as an array, so a reader may see a mix of old and new values
// unless the call sits inside a SeqWrite.
template <std::size_t N>
void store_floats(std::array<std::atomic<float>, N>& to, const std::array<float, N>& from) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    to[i].store(from[i], kStore);
  }
}

template <std::size_t N>
void load_floats(std::array<float, N>& to, const std::array<std::atomic<float>, N>& from) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    to[i] = from[i].load(kLoad);
  }
}

}  // namespace

RenderShare::RenderShare(std::uint32_t sample_rate, std::uint16_t channel_count) noexcept
    : sample_rate_(sample_rate), channel_count_(channel_count == 0 ? 1 : channel_count) {}

std::shared_ptr<RenderShare> RenderShare::make(std::uint32_t sample_rate, std::uint16_t channel_count) {
  return std::make_shared<RenderShare>(sample_rate, channel_count);
}

void RenderShare::publish_track_meters(const MeterSnapshot& s) noexcept {
  // Must be a named local: a temporary would be destroyed at the end of this statement and publish
  // the counter before the fields are stored. With the counter at 4, it reads 5 until the function
  // returns and 6 afterwards.
  SeqWrite write(meter_seq_);
  for (std::size_t slot = 0; slot < kMeterSlots; ++slot) {
    store_floats(track_meter_records_[slot], s.records[slot]);
  }
  store_floats(master_record_, s.master);
  track_layout_id_.store(s.layout_id, kStore);
  track_reported_seq_.store(s.reported_seq, kStore);
  track_clip_left_.store(s.clip_left, kStore);
  track_clip_right_.store(s.clip_right, kStore);
  master_clip_bits_.store(s.master_clip_bits, kStore);
}

bool RenderShare::read_meters(MeterSnapshot& out) const noexcept {
  // Loads go to a local because a write can overlap them; the torn values are then dropped with it
  // and the caller keeps its last good snapshot.
  MeterSnapshot copy;
  const bool ok = seq_read(meter_seq_, [&] {
    for (std::size_t slot = 0; slot < kMeterSlots; ++slot) {
      load_floats(copy.records[slot], track_meter_records_[slot]);
    }
    load_floats(copy.master, master_record_);
    copy.layout_id = track_layout_id_.load(kLoad);
    copy.reported_seq = track_reported_seq_.load(kLoad);
    copy.clip_left = track_clip_left_.load(kLoad);
    copy.clip_right = track_clip_right_.load(kLoad);
    copy.master_clip_bits = master_clip_bits_.load(kLoad);
  });
  if (ok) {
    out = copy;
  }
  return ok;
}

void RenderShare::publish_send_meters(const SendSnapshot& s) noexcept {
  // Send meters have their own counter, so publishing them cannot make a concurrent read_meters
  // fail.
  SeqWrite write(send_seq_);
  for (std::size_t slot = 0; slot < kMeterSlots; ++slot) {
    store_floats(send_meter_records_[slot], s.records[slot]);
  }
  send_watch_generation_.store(s.watch_generation, kStore);
  send_layout_id_.store(s.layout_id, kStore);
  send_reported_seq_.store(s.reported_seq, kStore);
  send_clip_left_.store(s.clip_left, kStore);
  send_clip_right_.store(s.clip_right, kStore);
}

bool RenderShare::read_send_meters(SendSnapshot& out) const noexcept {
  SendSnapshot copy;
  const bool ok = seq_read(send_seq_, [&] {
    for (std::size_t slot = 0; slot < kMeterSlots; ++slot) {
      load_floats(copy.records[slot], send_meter_records_[slot]);
    }
    copy.watch_generation = send_watch_generation_.load(kLoad);
    copy.layout_id = send_layout_id_.load(kLoad);
    copy.reported_seq = send_reported_seq_.load(kLoad);
    copy.clip_left = send_clip_left_.load(kLoad);
    copy.clip_right = send_clip_right_.load(kLoad);
  });
  if (ok) {
    out = copy;
  }
  return ok;
}

void RenderShare::publish_telemetry(const TelemetrySnapshot& s) noexcept {
  SeqWrite write(telemetry_seq_);
  store_floats(telemetry_values_, s.values);
  telemetry_layout_id_.store(s.layout_id, kStore);
  telemetry_watch_generation_.store(s.watch_generation, kStore);
  telemetry_ticket_.store(s.ticket, kStore);
  telemetry_stale_blocks_.store(s.stale_blocks, kStore);
}

bool RenderShare::read_telemetry(TelemetrySnapshot& out) const noexcept {
  TelemetrySnapshot copy;
  const bool ok = seq_read(telemetry_seq_, [&] {
    load_floats(copy.values, telemetry_values_);
    copy.layout_id = telemetry_layout_id_.load(kLoad);
    copy.watch_generation = telemetry_watch_generation_.load(kLoad);
    copy.ticket = telemetry_ticket_.load(kLoad);
    copy.stale_blocks = telemetry_stale_blocks_.load(kLoad);
  });
  if (ok) {
    out = copy;
  }
  return ok;
}

void RenderShare::publish_beat_log(std::span<const std::uint64_t, kBeatLogEntries> entries,
                                   std::uint64_t head) noexcept {
  // The whole array is rewritten, not just new entries, so it must hold the full log in slot
  // order. A reader that acquires the new head sees these entries or later ones, never older.
  for (std::size_t i = 0; i < kBeatLogEntries; ++i) {
    beat_log_[i].store(entries[i], kRelaxed);
  }
  beat_head_.store(head, std::memory_order_release);
}

void RenderShare::publish_aux_end_log(std::span<const std::uint64_t, kAuxEndLogEntries> entries,
                                      std::uint64_t head) noexcept {
  for (std::size_t i = 0; i < kAuxEndLogEntries; ++i) {
    aux_end_log_[i].store(entries[i], kRelaxed);
  }
  aux_end_head_.store(head, std::memory_order_release);
}

// The generation goes up last, so a thread that acquires the new value finds this request's frame
// and played count, or those of a later request. Raising it first could pair a new generation with
// the old frame.
void RenderShare::request_locate(std::uint64_t frame, std::uint64_t played_frames) noexcept {
  locate_played_frames_.store(played_frames, std::memory_order_release);
  locate_frame_.store(frame, std::memory_order_release);
  locate_generation_.fetch_add(1, std::memory_order_acq_rel);
}

void RenderShare::request_loop(LoopRegion region) noexcept {
  // The counter also identifies the request: the first one publishes 2, the next 4, even if both
  // ask for the same region.
  SeqWrite write(loop_request_seq_);
  loop_request_start_.store(region.start, kStore);
  loop_request_end_.store(region.end, kStore);
}

bool RenderShare::read_loop_request(LoopRegion& out, std::uint64_t& seq) const noexcept {
  LoopRegion copy;
  std::uint64_t seen = 0;
  const bool ok = seq_read(
      loop_request_seq_,
      [&] {
        copy.start = loop_request_start_.load(kLoad);
        copy.end = loop_request_end_.load(kLoad);
      },
      &seen);
  if (ok) {
    out = copy;
    seq = seen;  // the value this region belongs to, not a later request's
  }
  return ok;
}

void RenderShare::publish_applied_loop(const AppliedLoop& applied, std::uint64_t request_seq) noexcept {
  {
    SeqWrite write(applied_seq_);
    // Successive writes alternate slots: publishing 2 gives slot 1, publishing 4 gives slot 0.
    // Readers derive the same slot from the finished counter, so the formula here and in
    // read_applied_loop must stay equal.
    const std::size_t slot = (write.published() >> 1) & 1U;
    applied_played_frames_.store(applied.played_frames, kStore);
    applied_position_.store(applied.position, kStore);
    applied_loop_slots_[slot][0].store(applied.region.start, kStore);
    applied_loop_slots_[slot][1].store(applied.region.end, kStore);
  }
  // Stored after the inner scope has closed the record, so a thread that acquires this value does
  // not meet the record still half-written by this call. Until acknowledge_loop stores the same
  // value, loop_acknowledged() is false.
  loop_applied_.store(request_seq, std::memory_order_release);
}

bool RenderShare::read_applied_loop(AppliedLoop& out) const noexcept {
  AppliedLoop copy;
  const bool ok = seq_read(applied_seq_, [&] {
    // This load may see a newer counter than seq_read's first one, even an odd value. The mask
    // still keeps the index at 0 or 1, and the closing counter check rejects the copy.
    const std::size_t slot = (applied_seq_.load(kLoad) >> 1) & 1U;
    copy.played_frames = applied_played_frames_.load(kLoad);
    copy.position = applied_position_.load(kLoad);
    copy.region.start = applied_loop_slots_[slot][0].load(kLoad);
    copy.region.end = applied_loop_slots_[slot][1].load(kLoad);
  });
  if (ok) {
    out = copy;
  }
  return ok;
}

void RenderShare::publish_applied_position(const AppliedPosition& record) noexcept {
  SeqWrite write(position_seq_);
  // The latest record has to move to [1] before [0] is overwritten. On the first publication this
  // copies the initial zeros, which is why previous counts only from count 2 on. Relaxed loads
  // suffice because only the writing thread changes these words.
  for (std::size_t i = 0; i < 5; ++i) {
    position_records_[1][i].store(position_records_[0][i].load(std::memory_order_relaxed), kStore);
  }
  position_records_[0][0].store(record.played_frames, kStore);
  position_records_[0][1].store(record.position, kStore);
  position_records_[0][2].store(record.region.start, kStore);
  position_records_[0][3].store(record.region.end, kStore);
  position_records_[0][4].store(record.locate_generation, kStore);
  position_count_.store(position_count_.load(std::memory_order_relaxed) + 1, kStore);
}

bool RenderShare::read_applied_positions(AppliedPositions& out) const noexcept {
  AppliedPositions copy;
  // The indices must match the order in which publish_applied_position stores the fields.
  const auto record = [&](std::size_t k, AppliedPosition& r) {
    r.played_frames = position_records_[k][0].load(kLoad);
    r.position = position_records_[k][1].load(kLoad);
    r.region.start = position_records_[k][2].load(kLoad);
    r.region.end = position_records_[k][3].load(kLoad);
    r.locate_generation = position_records_[k][4].load(kLoad);
  };
  const bool ok = seq_read(position_seq_, [&] {
    record(0, copy.latest);
    record(1, copy.previous);
    copy.count = position_count_.load(kLoad);
  });
  if (ok) out = copy;
  return ok;
}

std::uint64_t RenderShare::post_metronome_command(MetronomeCommand code) noexcept {
  // The sequence starts at 1 and makes repeated commands distinct: StartCountIn posted twice
  // yields (1 << 2) | 1 = 5, then (2 << 2) | 1 = 9. There is one word and no queue, so a command
  // posted before the previous one was read replaces it.
  const std::uint64_t sequence = metronome_command_count_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const std::uint64_t word = (sequence << 2) | static_cast<std::uint64_t>(code);
  metronome_command_.store(word, std::memory_order_release);
  return word;
}

}  // namespace tarvik_engine_host::render_share
