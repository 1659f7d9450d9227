/*
 * Turns what the audio thread leaves in the shared render state into events for the page, one tick
 * every 16 ms. Each tick advances a cursor over the heard frames, hands the position to the driven
 * tick, publishes metronome beats and preview ends, and then builds meters and telemetry against
 * one copy of the layout ids. Clip flags travel under tickets, which are acknowledged only after
 * the queue reports that the writer took them. TransportPump runs this on its own thread and joins
 * it on stop.
 */
#include "pump.hpp"

#include <cmath>

#include "aux_preview.hpp"
#include "diag.hpp"
#include "metronome_beats.hpp"
#include "named_thread.hpp"

namespace tarvik_engine_host::pump {

using payload::Array;
using payload::Payload;
using render_share::RenderShare;

namespace {

// With 100 frames played and a latency of 256, a plain unsigned subtraction would wrap to a huge
// count.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// What the listener has heard: played frames minus the output latency, 0 if negative.
std::uint64_t heard(const RenderShare& share) noexcept {
  return saturating_sub(share.played_frames(), share.output_latency_frames());
}

// The end is exclusive. With a loop from 1000 to 2000, 2500 becomes 1000 + 1500 % 1000 = 1500 and
// 2000 becomes 1000. Positions before the start stay as they are, so playback can run into the
// loop, and a region without length changes nothing.
std::uint64_t wrap(std::uint64_t x, std::uint64_t start, std::uint64_t end) noexcept {
  if (end > start && x >= end) return start + (x - start) % (end - start);
  return x;
}

render_share::LoopRegion normalised(render_share::LoopRegion region) noexcept {
  return region.end > region.start ? region : render_share::LoopRegion{};
}

Payload number(float value) { return Payload(static_cast<double>(value)); }

// The negated comparison also lifts NaN. A clipped 0.4 becomes 1.0, while a clipped 1.3 keeps its
// value.
float raised(float value, bool clipped) { return clipped && !(value >= 1.0F) ? 1.0F : value; }

// Shifting a 64-bit value by 64 or more is undefined, so entries past the 64th never show a clip
// flag.
bool bit(std::uint64_t mask, std::size_t i) { return i < 64 && ((mask >> i) & 1U) != 0; }

// Steps 3 to 5 of the meter publications, shared by tracks and sends: chooses the
// ticket, publishes, and on a stale answer acknowledges and publishes plainly.
template <class Build, class Publish, class Acknowledge>
void publish_with_ticket(TicketState& state, std::uint64_t table_layout, std::uint64_t snapshot_layout,
                         std::uint64_t snapshot_ticket, const TicketState& offered, Build&& build,
                         Publish&& publish, Acknowledge&& acknowledge) {
  // While a ticket is pending for the same layout, each publish repeats it with the flags saved in
  // `state`. A newer value may replace the unsent one in the slot, and the clip must not vanish
  // with it.
  std::uint64_t ticket = 0;
  if (state.pending != 0 && state.layout_id == table_layout) {
    ticket = state.pending;
  } else {
    // The saved flags are indexed by position in a layout, so they mean nothing once the layout
    // changes.
    state.pending = 0;
    // Only a ticket above the last one starts a new round. With `last` at 5, a snapshot with
    // ticket 6 becomes pending; once 6 is acknowledged, a snapshot still carrying it is published
    // plainly.
    if (snapshot_layout == table_layout && snapshot_ticket > state.last) {
      state.last = snapshot_ticket;
      state.pending = snapshot_ticket;
      state.layout_id = table_layout;
      state.clip_left = offered.clip_left;
      state.clip_right = offered.clip_right;
      state.master_bits = offered.master_bits;
      ticket = snapshot_ticket;
    }
  }
  // A null state makes the builder leave the measured peaks unraised.
  const auto answer = publish(build(ticket != 0 ? &state : nullptr), ticket);
  // Stale means the page has been given these flags, so the ticket is finished and the current
  // values go out without them. A Closed answer leaves the ticket pending.
  if (answer == outbound::MeterPublish::Stale) {
    acknowledge(ticket);
    state.pending = 0;
    (void)publish(build(nullptr), 0);
  }
}

}  // namespace

// ---- cursor ------------------------------------------------------------------------

PumpCursor PumpCursor::start(const RenderShare& share) noexcept {
  // Pairs the locate target with the count heard right now; observe_frame advances the position
  // from that pair.
  PumpCursor cursor;
  cursor.base_played_frames = heard(share);
  cursor.locate_generation = share.locate_generation();
  cursor.position_frames = share.locate_frame();
  return cursor;
}

// `position_frames` is the position at the played count `base_played_frames`, and the two must
// change together. Each call moves the position by the frames heard since the base, then moves the
// base to now. The heard count can lie below the base, for instance when the latency grows; now is
// then held at the base, so the difference cannot underflow.
std::optional<std::pair<std::uint64_t, std::uint64_t>> PumpCursor::observe_frame(RenderShare& share) noexcept {
  const std::uint64_t p = heard(share);
  // Recording the generation sends later ticks down the path without a new loop, until another one
  // is applied.
  auto adopt = [&](render_share::LoopRegion region, std::uint64_t generation) {
    region = normalised(region);
    loop_start_frame = region.start;
    loop_end_frame = region.end;
    loop_generation = generation;
    share.acknowledge_loop(generation);
  };

  // 1. A new locate: restart from the request's played count and target frame.
  if (const std::uint64_t generation = share.locate_generation(); generation != locate_generation) {
    base_played_frames = share.locate_played_frames();
    locate_generation = generation;
    // A loop applied at or before the locate's played count already holds there, so it is adopted
    // first and the target wraps inside it. With the locate at 10000, a loop recorded at 9000 is
    // taken here; one recorded at 11000 is left to step 4.
    const std::uint64_t applied = share.loop_applied();
    render_share::AppliedLoop record;
    if (applied != loop_generation && share.read_applied_loop(record) &&
        record.played_frames <= base_played_frames) {
      adopt(record.region, applied);
    }
    position_frames = wrap(share.locate_frame(), loop_start_frame, loop_end_frame);
    locate_applied = false;
  }

  // 1b. The audio thread applied this locate: its record says at which played count it
  // rendered from where (the request's count was read on another thread and may be a
  // block early).
  if (!locate_applied) {
    render_share::AppliedPositions records;
    if (share.read_applied_positions(records) && records.count > 0 &&
        records.latest.locate_generation == locate_generation) {
      // Done once per locate. Repeating it would set the position back to the record's on later
      // ticks.
      locate_applied = true;
      base_played_frames = records.latest.played_frames;
      position_frames = records.latest.position;
    }
  }

  // 2.
  const std::uint64_t now = std::max(p, base_played_frames);
  const std::uint64_t applied = share.loop_applied();
  render_share::AppliedLoop record;

  // 3. No new loop (or its record is being written: try again next tick).
  if (applied == loop_generation || !share.read_applied_loop(record)) {
    const std::uint64_t old_base = base_played_frames;
    position_frames = wrap(position_frames + (now - base_played_frames), loop_start_frame, loop_end_frame);
    base_played_frames = now;
    // On this path nothing is reported until the heard count passes the base. After a locate at
    // played count 10000 with 480 frames of latency, the heard count is about 9520, so the new
    // position waits until the listener can hear it.
    if (p > old_base) return std::pair{position_frames, locate_generation};
    return std::nullopt;
  }

  // 4. The audio thread applied a new loop.
  const render_share::LoopRegion next = normalised(record.region);
  if (share.playing()) {
    // The listener hears the change later than the audio thread made it. If the record says
    // position 4000 at count 20000 and now is 20480, the position is 4480, wrapped into the new
    // region.
    if (now >= record.played_frames) {
      position_frames = wrap(record.position + (now - record.played_frames), next.start, next.end);
      adopt(next, applied);
    } else {
      // The new loop is not audible yet: the old one still applies, and the unchanged
      // `loop_generation` brings the next tick back to this step.
      position_frames = wrap(position_frames + (now - base_played_frames), loop_start_frame, loop_end_frame);
    }
  } else {
    // While stopped the heard count need not reach the record, so the loop is taken at once.
    position_frames = wrap(position_frames, next.start, next.end);
    adopt(next, applied);
  }
  base_played_frames = now;
  return std::pair{position_frames, locate_generation};
}

// ---- payloads ----------------------------------------------------------------------

Payload meter_frame(const std::string& id, const render_share::MeterRecord& values) {
  return Payload::object({{"trackId", id},
                          {"peakL", number(values[0])},
                          {"peakR", number(values[1])},
                          {"rmsL", number(values[2])},
                          {"rmsR", number(values[3])}});
}

Payload meter_event(const MeterIds& ids, const render_share::MeterSnapshot& snapshot, const TicketState* ticket) {
  // The ids and the snapshot are read separately and may belong to different layouts. Each track
  // still gets a frame then, with zeros, rather than another track's levels. Tracks beyond
  // kMeterSlots get zeros too.
  const bool layouts_match = ids.track_layout_id == snapshot.layout_id;
  Array frames;
  frames.reserve(ids.track_ids.size() + 1);
  if (ids.master_id) {
    render_share::MeterRecord values{};
    if (layouts_match) {
      values = snapshot.master;
      if (ticket != nullptr) {
        values[0] = raised(values[0], (ticket->master_bits & 1U) != 0);
        values[1] = raised(values[1], (ticket->master_bits & 2U) != 0);
      }
    }
    frames.push_back(meter_frame(*ids.master_id, values));
  }
  for (std::size_t i = 0; i < ids.track_ids.size(); ++i) {
    render_share::MeterRecord values{};
    if (layouts_match && i < render_share::kMeterSlots) {
      values = snapshot.records[i];
      if (ticket != nullptr) {
        values[0] = raised(values[0], bit(ticket->clip_left, i));
        values[1] = raised(values[1], bit(ticket->clip_right, i));
      }
    }
    frames.push_back(meter_frame(ids.track_ids[i], values));
  }
  return Payload::object({{"type", "track-meters"}, {"frames", Payload(std::move(frames))}});
}

Payload send_meter_event(const MeterIds& ids, const render_share::SendSnapshot& snapshot, const TicketState* ticket) {
  const bool layouts_match = ids.send_layout_id == snapshot.layout_id;
  Array frames;
  frames.reserve(ids.send_edges.size());
  for (std::size_t i = 0; i < ids.send_edges.size(); ++i) {
    render_share::MeterRecord values{};
    if (layouts_match && i < render_share::kMeterSlots) values = snapshot.records[i];
    // The flags do not depend on the snapshot's layout, because publish_with_ticket passes only
    // state saved for the layout of the current ids.
    if (ticket != nullptr && i < render_share::kMeterSlots) {
      values[0] = raised(values[0], bit(ticket->clip_left, i));
      values[1] = raised(values[1], bit(ticket->clip_right, i));
    }
    frames.push_back(Payload::object({{"sourceTrackId", ids.send_edges[i].track_id},
                                      {"destinationBusId", ids.send_edges[i].bus_id},
                                      {"peakL", number(values[0])},
                                      {"peakR", number(values[1])},
                                      {"rmsL", number(values[2])},
                                      {"rmsR", number(values[3])}}));
  }
  return Payload::object({{"type", "send-meters"}, {"frames", Payload(std::move(frames))}});
}

std::vector<Payload> telemetry_events(const MeterIds& ids, const render_share::TelemetrySnapshot& snapshot) {
  const bool layouts_match = ids.telemetry_layout_id == snapshot.layout_id;
  std::vector<Payload> events;
  events.reserve(ids.telemetry_ids.size());
  for (std::size_t i = 0; i < ids.telemetry_ids.size(); ++i) {
    double x = 0.0;
    double y = 0.0;
    if (layouts_match && i < render_share::kTelemetrySlots) {
      // Each effect has two neighbouring values: entry 3 reads indices 6 and 7.
      x = snapshot.values[2 * i];
      y = snapshot.values[2 * i + 1];
    }
    // NaN and infinities go out as 0.
    if (!std::isfinite(x)) x = 0.0;
    if (!std::isfinite(y)) y = 0.0;
    const program_slot::TelemetryId& id = ids.telemetry_ids[i];
    // Gain reduction uses only the first value and turns its sign, 6.0 into -6.0. Zero is handled
    // apart so that it does not become -0.0.
    Payload values = id.kind == effect_telemetry_layout::EffectTelemetryKind::GainReduction
                         ? Payload::object({{"gainReductionDb", x == 0.0 ? 0.0 : -x}})
                         : Payload::object({{"inputPeak", x}, {"outputPeak", y}});
    events.push_back(Payload::object({{"type", "effect-telemetry"},
                                      {"trackId", id.track_id},
                                      {"effectId", id.effect_id},
                                      {"values", std::move(values)}}));
  }
  return events;
}

// ---- pump --------------------------------------------------------------------------

Pump::Pump(std::shared_ptr<driven::DrivenTick> tick, std::shared_ptr<RenderShare> share,
           std::shared_ptr<const clock::MonotonicClock> clock, std::shared_ptr<outbound::Outbound> outbound,
           std::shared_ptr<const SharedMeterIds> meter_ids)
    : tick_(std::move(tick)),
      share_(std::move(share)),
      clock_(std::move(clock)),
      outbound_(std::move(outbound)),
      meter_ids_(std::move(meter_ids)),
      cursor_(PumpCursor::start(*share_)),
      beats_seen_(metronome_beats::current_serial(*share_)),
      aux_ends_seen_(static_cast<std::uint32_t>(share_->aux_end_head() >> 32)) {}

void Pump::tick() {
  if (auto frame = cursor_.observe_frame(*share_)) {
    tick_->observe_frame(frame->first, frame->second, share_->sample_rate(), *clock_);
  }
  metronome_beats::publish_metronome_beats([this](Payload event) { outbound_->publish(std::move(event)); }, *share_,
                                           beats_seen_);
  aux_preview::publish_aux_preview_ends(*outbound_, *share_, aux_ends_seen_);
  // One copy serves all three publications, so they agree on the layout even if the ids change
  // during the tick.
  const MeterIds ids = meter_ids_->clone();
  track_meters(ids);
  send_meters(ids);
  telemetry(ids);
}

void Pump::track_meters(const MeterIds& ids) {
  (void)share_->read_meters(meters_);  // a torn read keeps the previous snapshot
  // Flags and ticket come from the same snapshot. They are copied into `state` only if the ticket
  // is new; while an older one is pending they are ignored.
  TicketState offered;
  offered.clip_left = meters_.clip_left;
  offered.clip_right = meters_.clip_right;
  offered.master_bits = meters_.master_clip_bits;
  publish_with_ticket(
      track_ticket_, ids.track_layout_id, meters_.layout_id, meters_.reported_seq, offered,
      [&](const TicketState* ticket) { return meter_event(ids, meters_, ticket); },
      [&](Payload event, std::uint64_t ticket) {
        return outbound_->publish_latest_meter_with_ticket(std::move(event), ticket);
      },
      [&](std::uint64_t ticket) { share_->acknowledge_track_meters(ticket); });
}

void Pump::send_meters(const MeterIds& ids) {
  // The low 32 bits are zero while sends are not watched; the high 32 bits are the generation. A
  // watch of 0x0000000300000002 is active with generation 3. Without a watch, the saved snapshot
  // and ticket are cleared so that neither reaches the next one.
  const std::uint64_t watch = share_->send_watch();
  if ((watch & 0xffff'ffffU) == 0) {
    sends_ = {};
    send_ticket_ = {};
    return;
  }
  (void)share_->read_send_meters(sends_);
  const std::uint64_t generation = watch >> 32;
  if (sends_.watch_generation != generation) {
    // Measured under an earlier watch: zeros until the audio thread measures again.
    sends_ = {};
    // Stamping the zeros with the current generation lets them pass the check above on a tick that
    // brings no new copy.
    sends_.watch_generation = generation;
    sends_.layout_id = ids.send_layout_id;
    send_ticket_ = {};
  }
  TicketState offered;
  offered.clip_left = sends_.clip_left;
  offered.clip_right = sends_.clip_right;
  publish_with_ticket(
      send_ticket_, ids.send_layout_id, sends_.layout_id, sends_.reported_seq, offered,
      [&](const TicketState* ticket) { return send_meter_event(ids, sends_, ticket); },
      [&](Payload event, std::uint64_t ticket) {
        return outbound_->publish_latest_send_meter_with_ticket(std::move(event), ticket);
      },
      [&](std::uint64_t ticket) { share_->acknowledge_send_meters(ticket); });
}

void Pump::telemetry(const MeterIds& ids) {
  // The lowest bit switches telemetry on and the rest is the generation: 7 means on, generation 3.
  const std::uint64_t watch = share_->telemetry_watch();
  if ((watch & 1U) == 0) return;
  render_share::TelemetrySnapshot snapshot;
  // A torn copy is discarded, not replaced by an earlier one: the next tick reads again.
  if (!share_->read_telemetry(snapshot)) return;
  // Measured under an earlier watch: its values count as zero.
  if (snapshot.watch_generation != (watch >> 1)) snapshot = {};
  std::vector<Payload> events = telemetry_events(ids, snapshot);
  if (events.empty()) return;
  // A closed queue stores nothing, so the ticket is then left unacknowledged.
  if (outbound_->publish_latest_effect_telemetry(std::move(events))) share_->acknowledge_telemetry(snapshot.ticket);
}

void pump_loop(std::shared_ptr<driven::DrivenTick> tick, std::shared_ptr<RenderShare> share,
               std::shared_ptr<const clock::MonotonicClock> clock, const std::atomic<bool>& stop,
               std::shared_ptr<outbound::Outbound> outbound, std::shared_ptr<const SharedMeterIds> meter_ids) {
  Pump pump(std::move(tick), std::move(share), std::move(clock), std::move(outbound), std::move(meter_ids));
  auto next = std::chrono::steady_clock::now();
  // The flag is read only between ticks, so a stop that arrives during the sleep still lets one
  // more tick run.
  while (!stop.load(std::memory_order_acquire)) {
    // A tick every 16 ms on a fixed grid; after a stall of several periods the grid
    // restarts from now instead of ticking in a burst.
    next += kTickPeriod;
    // Short delays are caught up on the grid. With a tick due at 160 ms, waking at 200 ms ticks at
    // once and keeps the grid, while waking at 230 ms is past 160 + 64 and restarts it there.
    const auto now = std::chrono::steady_clock::now();
    if (now > next + 4 * kTickPeriod) next = now;
    std::this_thread::sleep_until(next);
    pump.tick();
  }
}

// ---- thread ------------------------------------------------------------------------

std::expected<TransportPump, std::error_code> TransportPump::spawn_with_meter(
    std::shared_ptr<driven::DrivenTick> tick, std::shared_ptr<RenderShare> share,
    std::shared_ptr<const clock::MonotonicClock> clock, std::shared_ptr<outbound::Outbound> outbound,
    std::shared_ptr<const SharedMeterIds> meter_ids) {
  // Shared by the handle and the thread, so the stop flag stays valid for the thread when the
  // handle is moved.
  auto control = std::make_shared<Control>();
  auto thread = tarvik_common::named_thread::start(
      std::string(kPumpThreadName),
      [control, tick = std::move(tick), share = std::move(share), clock = std::move(clock),
       outbound = std::move(outbound), meter_ids = std::move(meter_ids)]() mutable {
        // The loop takes `outbound` by move, so the handler below needs its own reference to close
        // the queue.
        const auto queue = outbound;
        // An exception that left the function of a std::thread would terminate the whole process.
        try {
          pump_loop(std::move(tick), std::move(share), std::move(clock), control->stop, std::move(outbound),
                    std::move(meter_ids));
        } catch (...) {
          // Memory exhausted while ticking, most likely: the page hears no more of this
          // connection (its queue closes, the writer sends its close) and the host goes on.
          tarvik_common::diag::write_line_noexcept(
              tarvik_common::diag::kEngineHost, "the transport pump failed; closing this connection's queue");
          queue->close();
        }
      });
  if (!thread) return std::unexpected(thread.error());
  // Needs no lock: the handle has not been returned yet, and the new thread uses only `stop` from
  // the control.
  control->thread.emplace(std::move(*thread));
  return TransportPump(std::move(control));
}

TransportPump::~TransportPump() { stop(); }

TransportPump& TransportPump::operator=(TransportPump&& other) noexcept {
  if (this != &other) {
    // The pump held so far is joined first; destroying its control with a joinable thread inside
    // would terminate the process.
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

// May be called repeatedly. The swap under the lock gives the thread to one caller, which joins it
// with the lock released; another caller finds nothing to join and may return before the thread
// has ended. The pump thread must not call this, since a thread cannot join itself.
void TransportPump::stop() {
  if (!control_) return;  // moved from
  control_->stop.store(true, std::memory_order_release);
  std::optional<std::thread> thread;
  {
    std::lock_guard guard(control_->lock);
    thread.swap(control_->thread);
  }
  if (thread && thread->joinable()) thread->join();
}

}  // namespace tarvik_engine_host::pump
