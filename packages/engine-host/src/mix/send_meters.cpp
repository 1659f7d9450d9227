// Layout on the connection thread; construction on the control side; measuring and
// publishing on the audio thread.
#include "send_meters.hpp"

#include <algorithm>
#include <unordered_set>

#include "session_document.hpp"

namespace tarvik_engine_host::send_meters {

namespace doc = session_document;

// Works in two passes, because a send may name a bus that comes later in the track list: the first
// gathers the bus ids, the second keeps only sends whose target is among them. The edges copy the
// ids into their own strings.
SendMeterLayout SendMeterLayout::from_tracks(std::span<const payload::Payload> tracks,
                                             std::uint64_t generation) {
  SendMeterLayout layout;
  layout.generation = generation;
  std::vector<doc::TrackView> candidates;
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> buses;
  for (const payload::Payload& t : tracks) {
    auto view = doc::read_track(t);
    // The first track with an id wins; a later duplicate is skipped together with its sends. A
    // master claims its id here too, before it is left out.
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
  // With 70 edges the first 64 stay in order and dropped becomes 6.
  if (all.size() > kSendMeterCapacity) {
    layout.dropped = all.size() - kSendMeterCapacity;
    all.resize(kSendMeterCapacity);
  }
  layout.edges = std::move(all);
  return layout;
}

SendMeters::SendMeters(std::uint32_t rate, const MeterSettings& settings) : slots_(rate, settings) {}

void SendMeters::fold_program_chunk(const clip_lane::ClipLane& lane, std::uint64_t window_start,
                                    std::size_t frames) noexcept {
  slots_.fold_clips(lane, window_start, frames, true);
}

void SendMeters::measure_chunk(SendMeterSink& share, std::uint64_t layout_id, std::uint64_t watch_generation,
                               std::size_t frames) noexcept {
  slots_.settle_report(share.send_meter_ack());
  std::size_t done = 0;
  while (done < frames) {
    // Cuts the chunk where an interval ends: with interval_ 800, since_ 700 and 128 frames, 100
    // are measured and published, then 28 open the next interval.
    const std::size_t m = std::min(frames - done, slots_.interval_ - slots_.since_);
    slots_.advance_slots(done, m);
    slots_.since_ += m;
    done += m;
    if (slots_.since_ >= slots_.interval_) {
      slots_.since_ = 0;
      slots_.publish_slots();
      // A new clip report is taken up only while none is outstanding, so one awaiting
      // acknowledgement is not replaced.
      if (slots_.reported_sequence_ == 0) slots_.promote();
      // Unwatched slots are still measured and stepped; just the copying and publishing is
      // skipped, so levels are current when watching starts.
      if (watch_generation != 0) {
        slots_.store_records(snapshot_.records);
        snapshot_.watch_generation = watch_generation;
        snapshot_.layout_id = layout_id;
        snapshot_.reported_seq = slots_.reported_sequence_;
        snapshot_.clip_left = slots_.reported_left_;
        snapshot_.clip_right = slots_.reported_right_;
        share.publish_send_meters(snapshot_);
      }
    }
  }
  slots_.end_chunk();
}

}  // namespace tarvik_engine_host::send_meters
