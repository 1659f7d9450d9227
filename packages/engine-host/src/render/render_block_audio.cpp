// Audio thread: the render block.
//
// Effect buses run per chunk of at most 128 frames through the bus pool, which adopts
// each new program and is reset on transport jumps. Instrument instances that no effect
// bus carries render their lanes chunk by chunk while playing, and their preview voices
// while stopped; a carried instance is rendered by its bus, at unit route, through the
// bridge below. Monitored input is folded into the output at the end of every block
// (skipping the taps a bus carries), which also empties the monitor block.
#include <algorithm>
#include <array>
#include <cmath>

#include "render_block.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::render {

namespace {

using render_share::RenderShare;

// The meters' publications, written into the share's sequence-counted records.
class ShareMeterSinks final : public track_meters::TrackMeterSink, public send_meters::SendMeterSink {
 public:
  explicit ShareMeterSinks(RenderShare& share) noexcept : share_(share) {}
  std::uint64_t track_meter_ack() const noexcept override { return share_.track_meter_ack(); }
  void publish_track_meters(const track_meters::TrackMeterSnapshot& s) noexcept override {
    share_.publish_track_meters(s);
  }
  std::uint64_t send_meter_ack() const noexcept override { return share_.send_meter_ack(); }
  void publish_send_meters(const send_meters::SendMeterSnapshot& s) noexcept override {
    share_.publish_send_meters(s);
  }

 private:
  RenderShare& share_;
};

const std::optional<ora_params::OraSnapshot> kNoSnapshot;

// Whether an effect bus renders instance `index` (its bus mixes it instead): the
// derivation records each lane's carrier beside the bus's list of the lanes it carries.
bool carried(const mixer::RenderProgram& program, std::size_t index) noexcept {
  return index < program.lane_carriers.size() && program.lane_carriers[index].carried;
}

instrument_mix::Route route_of(const mixer::InstrumentLane* lane) noexcept {
  if (lane == nullptr) return {};
  const mix_matrix::MixMatrix& m = lane->route.matrix;
  return instrument_mix::Route{{m.m00, m.m01, m.m10, m.m11}, lane->route.gain};
}

// One kind of a lane's meter taps (`table`: the program's track or send taps per lane) in
// the renderers' form, copied into `out` (at most its size; a lane has one tap per metered
// track and bus on its path, and one per metered send edge on it).
std::span<const instrument_mix::MeterTap> taps_of(const std::vector<std::vector<mixer::LevelTap>>& table, std::size_t lane,
                                                  std::span<instrument_mix::MeterTap> out) noexcept {
  if (lane >= table.size()) return {};
  const auto& taps = table[lane];
  const std::size_t n = std::min(taps.size(), out.size());
  for (std::size_t t = 0; t < n; ++t) {
    const mix_matrix::MixMatrix& m = taps[t].route.matrix;
    out[t] = instrument_mix::MeterTap{taps[t].slot, {m.m00, m.m01, m.m10, m.m11}, taps[t].route.gain};
  }
  return out.first(n);
}

// Tap storage for one lane: its track taps and its send taps.
struct LaneTapStorage {
  std::array<instrument_mix::MeterTap, meter_ballistics::kSlots> track;
  std::array<instrument_mix::MeterTap, meter_ballistics::kSlots> send;
};

// The track-meter taps of lane `i` with the meters' scratch, or none while not metering.
instrument_mix::Taps track_meter_taps(RenderState& state, std::size_t i, LaneTapStorage& storage) noexcept {
  if (!state.metering) return {};
  return {taps_of(state.program->instrument_track_taps, i, storage.track), state.track_meters.instrument_tap_scratch()};
}

// The send-meter taps of lane `i` with the send meters' scratch, or none while send meters
// are not watched.
instrument_mix::Taps send_meter_taps(RenderState& state, bool send_watched, std::size_t i,
                                     LaneTapStorage& storage) noexcept {
  if (!state.metering || !send_watched) return {};
  return {taps_of(state.program->instrument_send_taps, i, storage.send), state.send_meters.instrument_tap_scratch()};
}

// Every instance not carried by an effect bus adds its lane's sound for `chunk` (at most
// 128 frames) starting at timeline frame `position`, and feeds its track's meters.
void render_instruments(RenderState& state, bool send_watched, std::uint64_t position, std::size_t channels,
                        std::span<float> chunk) noexcept {
  const mixer::RenderProgram& program = *state.program;
  LaneTapStorage storage;
  for (std::size_t i = 0; i < state.instruments.size(); ++i) {
    if (carried(program, i)) continue;
    const mixer::InstrumentLane* lane = i < program.instrument_lanes.size() ? &program.instrument_lanes[i] : nullptr;
    state.instruments[i].render_into(lane != nullptr ? lane->feed_slot.get() : nullptr, route_of(lane),
                                     lane != nullptr ? lane->ora_snapshot : kNoSnapshot, position, channels, chunk,
                                     track_meter_taps(state, i, storage),
                                     send_meter_taps(state, send_watched, i, storage));
  }
}

// Transport stopped: instances with preview voices still sounding render them into `span`
// (at most 128 frames) and feed their tracks' meters.
void render_instrument_previews(RenderState& state, bool send_watched, std::size_t channels,
                                std::span<float> span) noexcept {
  const mixer::RenderProgram& program = *state.program;
  LaneTapStorage storage;
  for (std::size_t i = 0; i < state.instruments.size(); ++i) {
    instrument::InstrumentState& instance = state.instruments[i];
    if (!instance.preview_sounding() || carried(program, i)) continue;
    const mixer::InstrumentLane* lane = i < program.instrument_lanes.size() ? &program.instrument_lanes[i] : nullptr;
    instance.render_preview_into(route_of(lane), lane != nullptr ? lane->ora_snapshot : kNoSnapshot, channels, span,
                                 track_meter_taps(state, i, storage), send_meter_taps(state, send_watched, i, storage));
  }
}

// The bus runner's view of the instrument instances.
class InstrumentBridge final : public effect_bus::BusInstruments {
 public:
  InstrumentBridge(std::span<instrument::InstrumentState> instances, const mixer::RenderProgram& program) noexcept
      : instances_(instances), program_(program) {}
  std::size_t count() const noexcept override { return instances_.size(); }
  bool sounding(std::size_t index) const noexcept override {
    return index < instances_.size() && instances_[index].preview_sounding();
  }
  // The bus applies the track's route after its chain, so the lane enters it at unity.
  void render_into(std::size_t index, const mixer::RenderProgram& program, std::uint64_t start,
                   std::span<float> scratch, std::size_t samples) noexcept override {
    if (index >= instances_.size()) return;
    const mixer::InstrumentLane* lane = lane_of(program, index);
    instances_[index].render_into(lane != nullptr ? lane->feed_slot.get() : nullptr, kUnitRoute,
                                  lane != nullptr ? lane->ora_snapshot : kNoSnapshot, start, 2,
                                  scratch.first(std::min(samples, scratch.size())), {}, {});
  }
  void render_preview_into(std::size_t index, std::span<float> scratch, std::size_t samples) noexcept override {
    if (index >= instances_.size()) return;
    const mixer::InstrumentLane* lane = lane_of(program_, index);
    instances_[index].render_preview_into(kUnitRoute, lane != nullptr ? lane->ora_snapshot : kNoSnapshot, 2,
                                          scratch.first(std::min(samples, scratch.size())), {}, {});
  }

 private:
  static const mixer::InstrumentLane* lane_of(const mixer::RenderProgram& program, std::size_t index) noexcept {
    return index < program.instrument_lanes.size() ? &program.instrument_lanes[index] : nullptr;
  }
  static constexpr instrument_mix::Route kUnitRoute{{1.0F, 0.0F, 0.0F, 1.0F}, 1.0F};
  std::span<instrument::InstrumentState> instances_;
  const mixer::RenderProgram& program_;
};

// The bus runner's view of the captured input of the current device block.
class MonitorBridge final : public effect_bus::BusMonitor {
 public:
  explicit MonitorBridge(const monitor::MonitorBlock& block) noexcept : block_(block) {}
  void fold_segment_into(const effect_bus_spec::MonitorFold& fold, std::size_t offset, std::size_t frames,
                         std::span<float> scratch, std::size_t length) const noexcept override {
    mixer::MonitorTap tap;
    tap.carried = true;
    tap.left_channel = static_cast<std::uint8_t>(std::min<std::uint64_t>(fold.first_channel, 255));
    tap.stereo = fold.second_channel.has_value();
    tap.right_channel = static_cast<std::uint8_t>(std::min<std::uint64_t>(fold.second_channel.value_or(1), 255));
    tap.matrix = fold.matrix;
    tap.gain = fold.level;
    block_.fold_segment_into(tap, offset, frames, scratch, length);
  }

 private:
  const monitor::MonitorBlock& block_;
};

bool any_sounding(const RenderState& state) noexcept {
  return std::ranges::any_of(state.instruments, [](const instrument::InstrumentState& i) { return i.preview_sounding(); });
}

// Runs the program's effect buses for one chunk of `out` (interleaved, `channels`).
void run_buses(RenderState& state, bool send_watched, std::span<float> out, std::size_t channels, std::size_t frames,
               std::uint64_t start, std::size_t offset, effect_bus::SegmentMode mode) noexcept {
  if (!state.bus_pool || !state.program->has_effect_buses()) return;
  InstrumentBridge instruments(state.instruments, *state.program);
  const MonitorBridge monitor(state.monitor);
  effect_bus::SegmentTarget target;
  target.channels = channels;
  target.output = out;
  target.samples = frames * channels;
  target.track_meters = state.metering ? &state.track_meters : nullptr;
  target.send_meters = state.metering && send_watched ? &state.send_meters : nullptr;
  state.bus_pool->run_segment(*state.program, &instruments, start, target,
                              state.monitor.frames() > 0 ? &monitor : nullptr, offset, mode);
}

bool loop_active(const RenderState& state) noexcept { return state.loop_end > state.loop_start; }

// start + (position - start) mod (end - start), for a position at or past the end.
std::uint64_t wrapped(const RenderState& state, std::uint64_t position) noexcept {
  return state.loop_start + (position - state.loop_start) % (state.loop_end - state.loop_start);
}

void invalidate_instruments(RenderState& state, bool hard) noexcept {
  for (instrument::InstrumentState& instance : state.instruments) instance.invalidate(hard);
}

// Cursor reset, hard invalidation of the instruments, bus pool reset.
void reset_for_jump(RenderState& state) noexcept {
  state.clip_cursor = {};
  invalidate_instruments(state, true);
  if (state.bus_pool) state.bus_pool->reset();
}

// The render's own record of where it stands from this block on (played frames before
// the block): the anchor of a take and the pump's position follow from it.
void publish_position(RenderShare& share, const RenderState& state) noexcept {
  share.publish_applied_position(render_share::AppliedPosition{
      share.played_frames(), state.position, render_share::LoopRegion{state.loop_start, state.loop_end},
      state.seen_locate_generation});
}

void take_locate(RenderShare& share, RenderState& state) noexcept {
  const std::uint64_t generation = share.locate_generation();
  const std::uint64_t frame = share.locate_frame();
  if (generation == state.seen_locate_generation) return;
  state.seen_locate_generation = generation;
  std::uint64_t target = frame;
  if (loop_active(state) && target >= state.loop_end) target = wrapped(state, target);
  state.position = target;
  reset_for_jump(state);
  publish_position(share, state);
}

void take_loop(RenderShare& share, RenderState& state) noexcept {
  if (!share.loop_acknowledged()) return;
  render_share::LoopRegion requested;
  std::uint64_t seq = 0;
  if (!share.read_loop_request(requested, seq) || seq == state.seen_loop_seq) return;
  state.seen_loop_seq = seq;
  const render_share::LoopRegion region =
      requested.start < requested.end ? requested : render_share::LoopRegion{0, 0};
  state.loop_start = region.start;
  state.loop_end = region.end;
  if (loop_active(state) && state.position >= state.loop_end) {
    const std::uint64_t moved = wrapped(state, state.position);
    if (moved != state.position) {
      state.position = moved;
      reset_for_jump(state);
    }
  }
  share.publish_applied_loop(render_share::AppliedLoop{share.played_frames(), state.position, region}, seq);
  publish_position(share, state);
}

void take_program(RenderState& state) noexcept {
  const std::array<std::uint64_t, 3> old_layout = state.program->layout_ids;
  if (!state.poll_program()) return;  // the bus pool has adopted the new program
  const std::array<std::uint64_t, 3>& layout = state.program->layout_ids;
  if (layout[mixer::kTrackMeterLayout] != old_layout[mixer::kTrackMeterLayout]) state.track_meters.reset();
  if (layout[mixer::kSendMeterLayout] != old_layout[mixer::kSendMeterLayout]) state.send_meters.reset();
  state.clip_cursor = {};
  invalidate_instruments(state, false);
}

// True when the send meters are watched this block.
bool take_send_watch(const RenderShare& share, RenderState& state) noexcept {
  const std::uint64_t word = share.send_watch();
  if (!RenderShare::send_watched(word)) {
    state.seen_send_generation = 0;
    return false;
  }
  const std::uint64_t generation = word >> 32;
  if (generation != state.seen_send_generation) {
    state.send_meters.reset();
    state.seen_send_generation = generation;
  }
  return true;
}

void advance_position(RenderState& state, std::uint64_t frames, bool reset_on_wrap) noexcept {
  state.position = tarvik_common::saturate::add(state.position, frames);
  if (loop_active(state) && state.position >= state.loop_end) {
    state.position = wrapped(state, state.position);
    if (reset_on_wrap) {
      state.clip_cursor = {};
      invalidate_instruments(state, true);
    }
  }
}

// Measures the meters over `frames` frames of `out` (interleaved), in spans of at most
// 128 frames, with nothing folded in (tone mode, stopped).
void measure_spans(ShareMeterSinks& sinks, RenderState& state, bool send_watched, std::span<float> out,
                   std::size_t channels, std::size_t frames) noexcept {
  if (!state.metering) return;
  const mixer::RenderProgram& program = *state.program;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(kMaxSpanFrames, frames - done);
    const std::span<float> span = out.subspan(done * channels, n * channels);
    state.track_meters.measure_aligned(sinks, program.layout_ids[mixer::kTrackMeterLayout], span, n * channels,
                                       channels, n);
    if (send_watched) {
      state.send_meters.measure_chunk(sinks, program.layout_ids[mixer::kSendMeterLayout], state.seen_send_generation,
                                      n);
    }
    done += n;
  }
}

void render_tone(const RenderShare& share, RenderState& state, std::span<float> buffer, std::size_t sample_count,
                 std::size_t channels) noexcept {
  const float step = 440.0F / static_cast<float>(std::max<std::uint32_t>(share.sample_rate(), 1));
  for (std::size_t i = 0; i < sample_count; i += channels) {
    const float value = std::sin(6.2831855F * state.tone_phase) * 0.15F;
    const std::size_t end = std::min(sample_count, i + channels);
    for (std::size_t c = i; c < end; ++c) buffer[c] = value;
    state.tone_phase += step;
    state.tone_phase -= std::floor(state.tone_phase);
  }
}

void render_playing(ShareMeterSinks& sinks, RenderState& state, bool send_watched, std::span<float> buffer,
                    std::size_t channels, std::size_t frames) noexcept {
  const mixer::RenderProgram& program = *state.program;
  const metronome::MetronomeGrid grid = program.metronome;
  const bool capped = !state.instruments.empty() || program.has_effect_buses();
  const std::uint64_t track_layout = program.layout_ids[mixer::kTrackMeterLayout];
  const std::uint64_t send_layout = program.layout_ids[mixer::kSendMeterLayout];
  for (std::size_t done = 0; done < frames;) {
    const std::uint64_t p = state.position;
    std::size_t n = frames - done;
    if (loop_active(state) && p < state.loop_end) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, state.loop_end - p));
    n = std::max<std::size_t>(n, 1);
    if (capped) n = std::min(n, kMaxSpanFrames);
    const std::span<float> chunk = buffer.subspan(done * channels, n * channels);

    const clip_lane::LaneWindow mixed = program.clips.render_into(p, channels, chunk, n * channels);
    state.clip_cursor = ClipCursor{mixed.first, mixed.count};
    render_instruments(state, send_watched, p, channels, chunk);
    if (state.metering && capped) {
      state.track_meters.fold_program_chunk(program.clips, p, n);
      if (send_watched) state.send_meters.fold_program_chunk(program.clips, p, n);
    }
    if (capped) run_buses(state, send_watched, chunk, channels, n, p, done, effect_bus::SegmentMode::Rolling);
    if (state.metering && capped) {
      state.track_meters.measure_aligned(sinks, track_layout, chunk, n * channels, channels, n);
      if (send_watched) state.send_meters.measure_chunk(sinks, send_layout, state.seen_send_generation, n);
    } else if (state.metering) {
      for (std::size_t offset = 0; offset < n;) {
        const std::size_t m = std::min(kMaxSpanFrames, n - offset);
        const std::span<float> span = chunk.subspan(offset * channels, m * channels);
        if (send_watched) state.send_meters.fold_program_chunk(program.clips, p + offset, m);
        state.track_meters.fold_program_chunk(program.clips, p + offset, m);
        state.track_meters.measure_aligned(sinks, track_layout, span, m * channels, channels, m);
        if (send_watched) state.send_meters.measure_chunk(sinks, send_layout, state.seen_send_generation, m);
        offset += m;
      }
    }
    state.metronome.render_segment(grid, p, channels, chunk, n * channels);
    if (state.preview) state.preview->render_aux(channels, chunk, n * channels);
    advance_position(state, n, true);
    done += n;
  }
}

void render_stopped(ShareMeterSinks& sinks, RenderState& state, bool send_watched, std::span<float> buffer,
                    std::size_t channels, std::size_t frames) noexcept {
  state.tone_phase = 0.0F;
  // Span by span, so that each span's preview sound reaches the meters measuring it.
  const bool buses = state.program->has_effect_buses();
  const bool monitoring = state.monitor.frames() > 0;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(kMaxSpanFrames, frames - done);
    const std::span<float> span = buffer.subspan(done * channels, n * channels);
    render_instrument_previews(state, send_watched, channels, span);
    const bool sounding = any_sounding(state);
    if (buses && (sounding || monitoring)) {
      const auto mode = sounding ? effect_bus::SegmentMode::Previewing : effect_bus::SegmentMode::Monitoring;
      run_buses(state, send_watched, span, channels, n, state.position, done, mode);
    }
    measure_spans(sinks, state, send_watched, span, channels, n);
    done += n;
  }
  state.metronome.render_count_in(state.program->metronome, channels, buffer, frames * channels);
  if (state.preview) state.preview->render_aux(channels, buffer, frames * channels);
}

}  // namespace

void render_block_at_latency_frames(RenderShare& share, RenderState& state, std::span<float> buffer,
                                    std::size_t sample_count, std::uint64_t latency_frames) noexcept {
  sample_count = std::min(sample_count, buffer.size());
  share.set_output_latency_frames(latency_frames);
  const std::size_t channels = std::max<std::size_t>(share.channel_count(), 1);
  const std::size_t frames = sample_count / channels;

  take_locate(share, state);
  take_loop(share, state);
  take_program(state);
  state.metronome.apply_command(share.metronome_command());
  if (state.preview) state.preview->drain_commands(state.instruments, *state.program);
  const bool send_watched = take_send_watch(share, state);
  if (state.bus_pool) state.bus_pool->telemetry().begin_block(share.telemetry_watch());

  ShareMeterSinks sinks(share);
  const bool playing = share.playing();
  if (playing && state.tone) {
    render_tone(share, state, buffer, sample_count, channels);
    measure_spans(sinks, state, send_watched, buffer, channels, frames);
    advance_position(state, frames, false);
  } else {
    std::fill_n(buffer.begin(), sample_count, 0.0F);
    if (playing) {
      render_playing(sinks, state, send_watched, buffer, channels, frames);
    } else {
      render_stopped(sinks, state, send_watched, buffer, channels, frames);
    }
  }

  // Taps that an effect bus carries were mixed by their bus.
  const mixer::RenderProgram& program = *state.program;
  state.monitor.fold_taps(program.monitor_taps, channels, buffer, sample_count, program.has_effect_buses());
  if (state.bus_pool) state.bus_pool->telemetry().end_block(share, program.layout_ids[mixer::kTelemetryLayout]);

  state.metronome.publish_log(share);
  if (state.preview) state.preview->publish_aux_ends(share);
  if (playing) share.add_played_frames(frames);
}

}  // namespace tarvik_engine_host::render
