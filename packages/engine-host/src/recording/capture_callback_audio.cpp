// Audio thread: the capture producer and the heard position it anchors takes at.
#include <utility>

#include "capture_callback.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::capture {

namespace {

// a - b, or 0 when b is larger.
constexpr std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

std::uint64_t heard_position(const HeardInputs& in, const render_share::LoopRegion* loop) noexcept {
  const std::uint64_t heard_played = sub_floor(in.played_frames, in.latency_frames);
  std::uint64_t p =
      tarvik_common::saturate::add(in.locate_frame, sub_floor(heard_played, in.locate_played_frames));
  if (loop != nullptr && loop->start < loop->end && p >= loop->end) {
    p = loop->start + (p - loop->start) % (loop->end - loop->start);
  }
  return p;
}

std::uint64_t heard_position(const render_share::AppliedPositions& records, std::uint64_t played_frames,
                             std::uint64_t latency_frames) noexcept {
  const std::uint64_t heard_played = sub_floor(played_frames, latency_frames);
  // The heard frame may predate the latest record by up to the latency: then the one
  // before it was in force.
  const render_share::AppliedPosition& base =
      records.count >= 2 && heard_played < records.latest.played_frames ? records.previous : records.latest;
  const HeardInputs in{base.position, base.played_frames, played_frames, latency_frames};
  return heard_position(in, &base.region);
}

std::uint64_t heard_position(const render_share::RenderShare& share) noexcept {
  render_share::AppliedPositions records;
  if (share.read_applied_positions(records) && records.count > 0) {
    return heard_position(records, share.played_frames(), share.output_latency_frames());
  }
  // Nothing applied yet (or a record being written): the requests stand for it.
  const HeardInputs in{share.locate_frame(), share.locate_played_frames(), share.played_frames(),
                       share.output_latency_frames()};
  render_share::LoopRegion loop;
  std::uint64_t seq = 0;
  return heard_position(in, share.read_loop_request(loop, seq) ? &loop : nullptr);
}

CaptureCallback::CaptureCallback(std::shared_ptr<render_share::RenderShare> share,
                                 std::shared_ptr<CaptureSignals> signals,
                                 std::shared_ptr<capture_ring::CaptureRing> ring, std::uint64_t channels) noexcept
    : share_(std::move(share)), signals_(std::move(signals)), ring_(std::move(ring)), channels_(channels) {}

void CaptureCallback::process_frames(std::span<const float> samples, std::size_t frames) noexcept {
  CaptureSignals& s = *signals_;
  const std::uint64_t requested = s.start_generation_requested.load(std::memory_order_acquire);
  if (requested != s.start_generation_served.load(std::memory_order_acquire)) {
    s.anchor_position.store(heard_position(*share_), std::memory_order_relaxed);
    s.anchor_latency.store(share_->output_latency_frames(), std::memory_order_relaxed);
    s.anchor_sample.store(stream_, std::memory_order_relaxed);
    s.start_generation_served.store(requested, std::memory_order_release);
  }
  s.callback_frames.fetch_add(frames, std::memory_order_relaxed);
  s.played_frames_seen.store(share_->played_frames(), std::memory_order_relaxed);
  // A block that does not fit is dropped whole and becomes (part of) a gap, logged before
  // the next block that fits; while the gap log is full, blocks are dropped too, so the
  // numbering never loses a sample.
  const bool fits = ring_->write_available() >= samples.size() && (gap_ == 0 || ring_->gap_room());
  stream_ = tarvik_common::saturate::add(stream_, samples.size());
  if (!fits) {
    s.dropped_frames.fetch_add(frames, std::memory_order_relaxed);
    gap_ = tarvik_common::saturate::add(gap_, samples.size());
    return;
  }
  if (gap_ > 0) {
    ring_->push_gap(gap_);
    gap_ = 0;
  }
  ring_->push(samples);
  pushed_ = tarvik_common::saturate::add(pushed_, samples.size());
}

}  // namespace tarvik_engine_host::capture
