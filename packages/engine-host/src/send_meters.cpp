// Layout on the connection thread; construction on the control side; measuring and
// publishing on the audio thread.
#include "send_meters.hpp"

#include <algorithm>
#include <unordered_set>

#include "session_document.hpp"

namespace tarvik_engine_host::send_meters {

namespace doc = session_document;

// Works in two passes: the first gathers the tracks and the ids of the buses, the second resolves
// the sends. A send can thus name a bus that is listed after its sender. The edges own copies of
// their ids, so the layout does not depend on `tracks` afterwards.
SendMeterLayout SendMeterLayout::from_tracks(std::span<const payload::Payload> tracks, std::uint64_t generation) {
  SendMeterLayout layout;
  layout.generation = generation;
  std::vector<doc::TrackView> candidates;
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> buses;
  for (const payload::Payload& t : tracks) {
    auto view = doc::read_track(t);
    // The first track with an id wins. The id is recorded before the master test, so a later track
    // that reuses a master's id is dropped as well.
    if (!view || !seen.insert(view->id).second) continue;
    if (view->kind == doc::TrackKind::Master) continue;
    if (view->kind == doc::TrackKind::Bus) buses.insert(view->id);
    candidates.push_back(*view);
  }
  std::vector<SendMeterEdge> all;
  for (const doc::TrackView& track : candidates) {
    for (const payload::Payload& element : track.sends) {
      auto send = doc::read_send(element);
      if (!send || !buses.contains(send->bus_id)) continue;
      SendMeterEdge edge{std::string(track.id), std::string(send->bus_id)};
      if (std::find(all.begin(), all.end(), edge) == all.end()) all.push_back(std::move(edge));
    }
  }
  // The earliest edges keep their slots: 70 edges leave slots 0 to 63 filled and `dropped` at 6.
  if (all.size() > kSendMeterCapacity) {
    layout.dropped = all.size() - kSendMeterCapacity;
    all.resize(kSendMeterCapacity);
  }
  layout.edges = std::move(all);
  return layout;
}

// The reading half of a sequence lock whose writing half is in measure_chunk. On false, `out` may
// hold a mix of two snapshots and must not be used.
bool read_snapshot(const SendMeterShare& share, SendMeterSnapshot& out) noexcept {
  const std::uint64_t before = share.sequence.load(std::memory_order_acquire);
  // An odd count means the writer is between its two increments.
  if (before % 2 != 0) return false;
  for (std::size_t s = 0; s < out.slots.size(); ++s) out.slots[s] = share.slots[s].load();
  out.watch_generation = share.watch_generation.load(std::memory_order_relaxed);
  out.layout_id = share.layout_id.load(std::memory_order_relaxed);
  out.reported_sequence = share.reported_sequence.load(std::memory_order_relaxed);
  out.reported_left = share.reported_left.load(std::memory_order_relaxed);
  out.reported_right = share.reported_right.load(std::memory_order_relaxed);
  // Keeps the copies above from being ordered after the second read of the count. If it went from
  // 6 to 8 meanwhile, the copy is rejected.
  std::atomic_thread_fence(std::memory_order_acquire);
  return share.sequence.load(std::memory_order_relaxed) == before;
}

SendMeters::SendMeters(std::uint32_t rate, const MeterSettings& settings) : slots_(rate, settings) {}

void SendMeters::fold_program_chunk(const clip_lane::ClipLane& lane, std::uint64_t window_start,
                                    std::size_t frames) noexcept {
  slots_.fold_clips(lane, window_start, frames, true);
}

// Cuts the chunk wherever a metering interval ends, so the publishing rhythm does not depend on
// chunk size. With an interval of 100 frames, 90 already counted and a chunk of 128, the pieces
// are 10, 100 and 18: two intervals complete and 18 frames carry over.
void SendMeters::measure_chunk(SendMeterShare& share, std::uint64_t layout_id, std::uint64_t watch_generation,
                               std::size_t frames) noexcept {
  slots_.settle_report(share.ack.load(std::memory_order_acquire));
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t m = std::min(frames - done, slots_.interval_ - slots_.since_);
    slots_.advance_slots(done, m);
    slots_.since_ += m;
    done += m;
    if (slots_.since_ >= slots_.interval_) {
      slots_.since_ = 0;
      slots_.publish_slots();
      // A non-zero reported sequence holds back promotion; the reader's ack was passed to
      // settle_report at the start of the chunk.
      if (slots_.reported_sequence_ == 0) slots_.promote();
      // Without a watcher only the copy to the share is skipped. The slots keep measuring, so a
      // page that starts watching finds running values.
      if (watch_generation != 0) {
        // Makes the count odd until the matching increment below. Every shared field read_snapshot
        // copies has to be stored between the two.
        share.sequence.fetch_add(1);
        slots_.store_records(share.slots);
        share.watch_generation.store(watch_generation, std::memory_order_relaxed);
        share.layout_id.store(layout_id, std::memory_order_relaxed);
        share.reported_sequence.store(slots_.reported_sequence_, std::memory_order_relaxed);
        share.reported_left.store(slots_.reported_left_, std::memory_order_relaxed);
        share.reported_right.store(slots_.reported_right_, std::memory_order_relaxed);
        share.sequence.fetch_add(1);
      }
    }
  }
  slots_.end_chunk();
}

}  // namespace tarvik_engine_host::send_meters
