/*
 * Keeps a transport clock in step with the frames an audio device has played, and hands transport
 * commands to the render share. Play, pause, stop, locate and loop changes go through command(),
 * which under the clock lock changes the clock, copies the result into the share and queues the
 * events. Control comes back through observe_frame(), which turns a played frame into the clock's
 * position unless a newer locate is waiting. The clock holds seconds while the share holds frames,
 * so a change of rate has to request both the loop and the position again.
 */
#include "driven.hpp"

#include <algorithm>

#include "saturate.hpp"

namespace tarvik_engine_host::driven {

namespace saturate = tarvik_common::saturate;

std::pair<std::shared_ptr<Driven>, std::shared_ptr<Driven>> build(std::size_t capacity,
                                                                   std::shared_ptr<render_share::RenderShare> share) {
  // Both returned pointers name one object, so timeline and tick meet on the same lock and clock.
  // The share may be null: the callers below test it first.
  auto driven = std::make_shared<Driven>(std::make_shared<outbound::Outbound>(capacity), std::move(share));
  return {driven, driven};
}

// For example, 1.5 s at 48000 Hz gives frame 72000, and a negative position gives frame 0.
std::uint64_t locate_target_frame(double seconds, std::uint32_t rate) noexcept {
  // NaN positions never reach the clock (refused by the comparison), but max() keeps
  // one out of the product anyway: saturate maps NaN to 0.
  return saturate::to_int<std::uint64_t>(std::max(seconds, 0.0) * static_cast<double>(rate));
}

render_share::LoopRegion loop_request_frames(const std::optional<LoopRegion>& region, std::uint32_t rate) noexcept {
  if (!region) return {};
  const double r = static_cast<double>(std::max<std::uint32_t>(rate, 1));
  const auto start = saturate::round_to_int<std::uint64_t>(std::max(region->start_seconds, 0.0) * r);
  const auto end = saturate::round_to_int<std::uint64_t>(std::max(region->end_seconds, 0.0) * r);
  // Compared after rounding, so a region shorter than a frame can vanish: 1.0 s to 1.000001 s at
  // 48000 Hz rounds to 48000 twice and gives no loop, while 0.5 s to 2 s gives {24000, 96000}.
  if (end > start) return {start, end};
  return {};
}

namespace {

// Caller holds the clock lock. Played count, target (release), then generation + 1.
void write_locate(Driven& d) {
  render_share::RenderShare& share = *d.share;
  share.request_locate(locate_target_frame(d.clock.position_seconds, share.sample_rate()), share.played_frames());
}

// Caller holds the clock lock. Under the loop request's sequence counter.
void write_loop(Driven& d) { d.share->request_loop(loop_request_frames(d.clock.loop_region, d.share->sample_rate())); }

// Caller holds the clock lock (lock order: clock, then queue).
void send_events(Driven& d, Events events) {
  for (payload::Payload& event : events) d.outbound->send(outbound::Outgoing{outbound::Outgoing::Event{std::move(event)}});
}

}  // namespace

// Runs one change on the clock and passes its effects on as a single step under the lock, so
// events enter the queue in the order the clock changed. The generation is read before the change
// to tell afterwards whether the position was moved by a locate.
template <class Change>
std::expected<Events, HostError> DrivenTimeline::command(const clock::MonotonicClock& clock, Change&& change,
                                                         bool loop_changed) {
  Driven& d = *driven_;
  std::lock_guard guard(d.lock);
  const std::uint64_t old_generation = d.clock.locate_generation;
  const double ms = clock.elapsed_ms();
  // A refused change returns here, before anything is published, written to the share or sent.
  if (auto changed = change(d.clock); !changed) return std::unexpected(std::move(changed.error()));
  Events events = d.clock.publish(ms);
  if (d.share) {
    d.share->set_playing(d.clock.playing);
    if (loop_changed) {
      write_loop(d);
    } else if (d.clock.locate_generation != old_generation) {
      write_locate(d);
    }
  }
  send_events(d, std::move(events));
  return Events{};
}

Events DrivenTimeline::play(const clock::MonotonicClock& clock) {
  // Dereferencing is sound because this change cannot fail; the same holds for pause, stop and
  // set_loop_region.
  return *command(
      clock,
      [](transport_clock::TransportClock& c) -> std::expected<void, HostError> {
        c.play();
        return {};
      },
      false);
}

Events DrivenTimeline::pause(const clock::MonotonicClock& clock) {
  return *command(
      clock,
      [](transport_clock::TransportClock& c) -> std::expected<void, HostError> {
        c.pause();
        return {};
      },
      false);
}

Events DrivenTimeline::stop(const clock::MonotonicClock& clock) {
  return *command(
      clock,
      [](transport_clock::TransportClock& c) -> std::expected<void, HostError> {
        c.stop();
        return {};
      },
      false);
}

std::expected<Events, HostError> DrivenTimeline::locate(const clock::MonotonicClock& clock, double seconds) {
  return command(
      clock, [seconds](transport_clock::TransportClock& c) { return c.locate(seconds); }, false);
}

Events DrivenTimeline::set_loop_region(std::optional<LoopRegion> region, const clock::MonotonicClock& clock) {
  return *command(
      clock,
      [&region](transport_clock::TransportClock& c) -> std::expected<void, HostError> {
        c.loop_region = region;
        return {};
      },
      true);
}

// Stores the region without publishing, so unlike set_loop_region no events are sent.
void DrivenTimeline::sync_loop_region(std::optional<LoopRegion> region) {
  Driven& d = *driven_;
  std::lock_guard guard(d.lock);
  d.clock.loop_region = region;
  if (d.share) write_loop(d);
}

std::expected<Events, HostError> DrivenTimeline::advance(const clock::MonotonicClock&, double) {
  return std::unexpected(HostError::message(std::string(kAdvanceUnavailable)));
}

bool DrivenTimeline::is_playing() const {
  std::lock_guard guard(driven_->lock);
  return driven_->clock.playing;
}

// Leaves the rate alone, so the share must already hold the new one.
void DrivenTimeline::republish_frames() {
  Driven& d = *driven_;
  std::lock_guard guard(d.lock);
  if (!d.share) return;
  write_loop(d);
  write_locate(d);
}

void retime(Driven& d, std::uint32_t rate) {
  std::lock_guard guard(d.lock);
  if (!d.share || d.share->sample_rate() == rate) return;
  // The rate goes first because both requests below read it back from the share to convert seconds
  // to frames.
  d.share->set_sample_rate(rate);
  write_loop(d);
  write_locate(d);
}

void DrivenTick::observe_frame(std::uint64_t frame, std::uint64_t locate_generation, std::uint32_t sample_rate,
                               const clock::MonotonicClock& clock) {
  Driven& d = *driven_;
  std::lock_guard guard(d.lock);
  if (d.share && d.share->locate_generation() != locate_generation) return;  // a newer locate is pending
  const double ms = clock.elapsed_ms();
  Events events;
  if (d.clock.playing) {
    // Frame 96000 at 48000 Hz is 2 s; a rate of 0 counts as 1 to avoid dividing by zero.
    d.clock.position_seconds =
        static_cast<double>(frame) / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
    events = d.clock.publish(ms);
  }
  if (d.share) d.share->set_playing(d.clock.playing);
  if (d.clock.playing) (void)d.outbound->publish_all(std::move(events));
}

bool DrivenTick::is_playing() const {
  std::lock_guard guard(driven_->lock);
  return driven_->clock.playing;
}

}  // namespace tarvik_engine_host::driven
