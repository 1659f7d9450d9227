/*
 * Moves captured samples from the ring into the open tracks, in a loop on the capture thread. Each
 * pass drains the ring, acknowledges quiesce requests, watches for a stalled callback, reports
 * lost input and, less often, publishes meters and peak batches. Within a drain, samples and
 * logged gaps are replayed in stream order, and for each track a block is reduced to its channels,
 * metered and, once its anchor is reached, added to peaks and take. `consumed_` counts the stream
 * position in samples, which anchors are compared with, so discarded and silent samples count too.
 * Track state is touched under the shared lock, but takes are grown outside it.
 */
#include "capture_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "diag.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::capture_writer {

namespace {

using capture::CaptureSignals;
using capture::ChannelMode;
using Clock = std::chrono::steady_clock;

// The sleep between two passes; the meter and drift periods are checked once a pass, so they are
// lower bounds and not exact intervals.
constexpr auto kDrainPeriod = std::chrono::milliseconds(5);
constexpr auto kMeterPeriod = std::chrono::milliseconds(50);
constexpr auto kDriftPeriod = std::chrono::seconds(1);
constexpr std::string_view kRecordingPrefix = "[engine-host] ";

// Appends the samples of `part` (whole frames of `c` channels) that a track in `mode`
// records; returns the selection's width.
std::uint64_t select_into(std::vector<float>& out, std::span<const float> part, std::uint64_t c, ChannelMode mode) {
  const std::size_t frames = part.size() / c;
  // Copies `per_frame` neighbouring channels of each frame, starting at channel `first`. With 4
  // channels, `every(0, 2)` on 8 samples reads indices 0, 1, 4 and 5 and yields 2 stereo frames.
  const auto every = [&](std::size_t first, std::size_t per_frame) {
    out.resize(frames * per_frame);
    float* dst = out.data();
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t k = 0; k < per_frame; ++k) *dst++ = part[f * c + first + k];
    }
  };
  switch (mode) {
    case ChannelMode::Stereo:
      if (c > 2) {
        every(0, 2);
      } else {
        out.assign(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(frames * c));
      }
      break;
    case ChannelMode::Input1:
      every(0, 1);
      break;
    case ChannelMode::Input2:
      if (c >= 2) {
        every(1, 1);
      } else {
        // The input has one channel here, so there is no second one to record. One zero per frame
        // keeps the take as long as those of the other tracks.
        out.assign(part.size(), 0.0F);
      }
      break;
  }
  return capture::take_width(mode, c);
}

void meter(TrackState& track, std::span<const float> selected, std::uint64_t width) noexcept {
  const auto add = [](float sample, double& sum, float& peak) {
    if (!std::isfinite(sample)) return;  // a non-finite sample never reaches a meter
    const double v = static_cast<double>(sample);
    sum += v * v;
    peak = std::max(peak, std::fabs(sample));
  };
  if (width == 2) {
    for (std::size_t i = 0; i + 1 < selected.size(); i += 2) {
      add(selected[i], track.sum_squares_l, track.peak_l);
      add(selected[i + 1], track.sum_squares_r, track.peak_r);
    }
  } else {
    for (const float s : selected) {
      add(s, track.sum_squares_l, track.peak_l);
      add(s, track.sum_squares_r, track.peak_r);
    }
  }
  track.metered_frames = tarvik_common::saturate::add(track.metered_frames, selected.size() / width);
}

// The attached drainer's watch over the duplex unit's callback.
class CallbackWatch {
 public:
  // Starts from the counters as they stand, so that counts from before this thread do not pass for
  // progress, and the callback gets a full stall limit from now.
  CallbackWatch(const CaptureSignals& signals, Clock::time_point now)
      : runs_(signals.unit_runs.load(std::memory_order_acquire)),
        frames_(signals.callback_frames.load(std::memory_order_relaxed)),
        progress_(now),
        last_pass_(now) {}

  // Capture thread, every pass.
  void look(Shared& shared, CaptureSignals& signals, Clock::time_point now) {
    // A stall is declared when the unit counts as running, an odd `runs`, yet neither counter
    // moved for the stall limit. Any change of either counter restarts the wait, so a unit that
    // has just started gets the full limit to make its first call.
    const std::uint64_t runs = signals.unit_runs.load(std::memory_order_acquire);
    const std::uint64_t frames = signals.callback_frames.load(std::memory_order_relaxed);
    // A pass that comes long after the previous one (this thread was not scheduled) says
    // nothing about the callback: the wait starts again.
    const bool late = now - last_pass_ > kStallLimit / 2;
    last_pass_ = now;
    if (late) progress_ = now;
    if (runs != runs_ || frames != frames_) {
      runs_ = runs;
      frames_ = frames;
      progress_ = now;
      // A restarted unit alone does not end a stall; frames must arrive as well. If it stalled at
      // 48000 frames, a new odd run number with 48000 still counts as stalled, and 48480 ends it.
      if (stalled_ && (runs & 1U) != 0 && frames != stalled_at_) {
        stalled_ = false;
        {
          const std::lock_guard guard(shared.lock);
          // Allows a later loss to be reported again. It is reset before `input_lost` is cleared,
          // so the two are ready together for the next stall.
          shared.input_loss_reported = false;
        }
        signals.input_lost.store(false, std::memory_order_release);
      }
      return;
    }
    // A stopped unit is not expected to call back, and a stall already declared is not declared
    // again, so the message below appears once for each stall.
    if ((runs & 1U) == 0 || stalled_ || now - progress_ < kStallLimit) return;
    stalled_ = true;
    stalled_at_ = frames;
    tarvik_common::diag::write_line(
        kRecordingPrefix, "the audio unit's callback has not run for " + std::to_string(kStallLimit.count()) +
                              " ms while it should; its input is lost until it runs again");
    signals.input_lost.store(true, std::memory_order_release);
  }

 private:
  std::uint64_t runs_;
  std::uint64_t frames_;
  Clock::time_point progress_;
  Clock::time_point last_pass_;
  bool stalled_ = false;
  std::uint64_t stalled_at_ = 0;
};

}  // namespace

// Reserves room for peaks up front, so the first ones are stored without allocating while the
// capture thread holds the lock.
TrackState TrackState::fresh(std::uint64_t width, ChannelMode mode) {
  TrackState s;
  s.peaks.reserve(256);
  s.width = width;
  s.mode = mode;
  return s;
}

void TrackState::reset_meters() noexcept {
  sum_squares_l = 0.0;
  sum_squares_r = 0.0;
  metered_frames = 0;
  peak_l = 0.0F;
  peak_r = 0.0F;
}

// Root mean square over the frames since the last call, after which the meters start from zero. A
// sum of 1.25 over 2 frames gives about 0.79. The lower clamp of 1 turns a period without frames
// into levels of zero instead of a division by zero.
recording::MeterFrame TrackState::take_meter_frame(const std::string& track_id) noexcept {
  const double n = static_cast<double>(std::clamp<std::uint64_t>(metered_frames, 1, 4'294'967'295ULL));
  recording::MeterFrame frame{track_id, peak_l, peak_r, static_cast<float>(std::sqrt(sum_squares_l / n)),
                              static_cast<float>(std::sqrt(sum_squares_r / n))};
  reset_meters();
  return frame;
}

// The width is at least 1 because block sizes are divided by it. Taking over the current
// generation keeps earlier width changes from discarding samples at the first drain.
Drainer::Drainer(const CaptureSignals& signals)
    : channels_(std::max<std::uint64_t>(signals.input_channels.load(std::memory_order_acquire), 1)),
      width_generation_(signals.width_generation.load(std::memory_order_acquire)) {}

// Done once before the loop so that passes seldom allocate. The room in `lent_` is also the limit
// `grow_takes` keeps to, and the capacity of `read_` sets the chunk size of `feed_silence`.
void Drainer::reserve(std::size_t samples) {
  read_.reserve(samples);
  selected_.reserve(samples);
  lent_.reserve(16);
}

// Works until less than one whole frame is left before the next gap or the end of the data.
// Samples of a part frame stay in the ring and are read with the rest of their frame in a later
// pass.
void Drainer::drain(Shared& shared, const CaptureSignals& signals, capture_ring::CaptureRing& ring) {
  const std::uint64_t generation = signals.width_generation.load(std::memory_order_acquire);
  if (generation != width_generation_) {
    // After a width change the ring may hold samples of both widths with no mark between them, so
    // all that is available goes. The skipped count is still added to `consumed_`; otherwise every
    // later anchor would be compared with a position that lags behind.
    consumed_ = tarvik_common::saturate::add(consumed_, ring.skip(ring.read_available()));
    // Gaps among the discarded samples go with them.
    for (auto gap = ring.front_gap(); gap && gap->at <= ring.read_position(); gap = ring.front_gap()) {
      consumed_ = tarvik_common::saturate::add(consumed_, gap->samples);
      ring.pop_gap();
    }
    channels_ = std::max<std::uint64_t>(signals.input_channels.load(std::memory_order_acquire), 1);
    width_generation_ = generation;
  }
  for (;;) {
    // The samples first, then the gap log: a gap before any of these samples is seen.
    const std::size_t available = ring.read_available();
    const std::uint64_t at = ring.read_position();
    const std::optional<capture_ring::CaptureRing::Gap> gap = ring.front_gap();
    // A gap that lies at or before the read position is due now: silence of its length goes in
    // before any later sample, so the take keeps its timing.
    if (gap && gap->at <= at) {
      feed_silence(shared, signals, gap->samples);
      ring.pop_gap();
      continue;
    }
    std::size_t limit = available;
    // Stops the read at the next gap. At position 100 with 20 samples available, 2 channels and a
    // gap at 106, this reads 6 samples, the next round feeds the silence, and the one after reads
    // the other 14.
    if (gap) limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, gap->at - at));
    const std::size_t whole = limit - limit % channels_;
    if (whole == 0) return;
    if (read_.size() < whole) read_.resize(whole);
    const std::size_t count = ring.read(std::span<float>(read_.data(), whole));
    feed(shared, signals, count, false);
  }
}

// Feeds zeros in chunks that fit the read buffer, so a long gap needs no large allocation. With 2
// channels and room for 8 samples, a gap of 21 goes in as 8, 8 and 4, and the last sample is just
// counted.
void Drainer::feed_silence(Shared& shared, const CaptureSignals& signals, std::uint64_t samples) {
  const std::size_t chunk_frames = std::max<std::size_t>(std::max(read_.capacity(), read_.size()) / channels_, 1);
  while (samples >= channels_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(samples / channels_, chunk_frames)) * channels_;
    if (read_.size() < n) read_.resize(n);
    std::fill_n(read_.begin(), n, 0.0F);
    feed(shared, signals, n, true);
    samples -= n;
  }
  consumed_ = tarvik_common::saturate::add(consumed_, samples);  // a part frame after a width change
}

// `before` is the stream position of the block's first sample, which each track compares with its
// anchor. `count` must be a multiple of the channel count, and the samples must already be in
// `read_`. Growth comes first because it takes the lock itself.
void Drainer::feed(Shared& shared, const CaptureSignals& signals, std::size_t count, bool silence) {
  const std::uint64_t before = consumed_;
  consumed_ = tarvik_common::saturate::add(consumed_, count);
  grow_takes(shared, count / channels_);
  const std::lock_guard guard(shared.lock);
  for (auto& [id, track] : shared.tracks) {
    try {
      feed_track(id, track, signals, before, count, silence);
    } catch (const std::bad_alloc&) {
      // The heap could not grow this track's take (or its scratch): that take stops with
      // the fault, which its "stop" answers; the other tracks go on.
      fault_out_of_memory(id, track);
    }
  }
}

// Each input frame yields one frame in a take whatever the channel mode, so one frame count serves
// all tracks.
void Drainer::grow_takes(Shared& shared, std::uint64_t frames) {
  // Takes that must grow are lent out of the shared state, grown without the lock (a
  // long take's copy would hold up the connection thread's calls) and put back.
  {
    const std::lock_guard guard(shared.lock);
    for (auto& [id, track] : shared.tracks) {
      if (!track.recording || track.fault || !track.take || !track.take->needs_growth(frames)) continue;
      // Past the reserved room the take grows in place instead (the list never allocates here).
      if (lent_.size() == lent_.capacity()) continue;
      // `take_lent` tells `stop` that the empty take is on its way back and worth waiting for;
      // without it, `stop` would answer that no capture was running.
      lent_.push_back(Lent{track.take_serial, std::move(*track.take), false});
      track.take.reset();
      track.take_lent = true;
    }
  }
  if (lent_.empty()) return;
  for (Lent& lent : lent_) {
    try {
      lent.take.grow_for(frames);
    } catch (const std::bad_alloc&) {
      // The failure is just noted here, since the track may not be touched without the lock. The
      // take goes back first and the fault is set on the track afterwards.
      lent.failed = true;
    }
  }
  {
    const std::lock_guard guard(shared.lock);
    for (Lent& lent : lent_) {
      for (auto& [id, track] : shared.tracks) {
        // Matched by serial and not by id: a track started again in the meantime has a new serial
        // and its own take, which the old one must not overwrite. A take that finds no match stays
        // in `lent_`.
        if (!track.take_lent || track.take_serial != lent.serial) continue;
        track.take.emplace(std::move(lent.take));
        track.take_lent = false;
        if (lent.failed) fault_out_of_memory(id, track);
        break;
      }
    }
  }
  lent_.clear();  // the takes of tracks closed meanwhile go here, on this thread
}

// Meters the block in any case, so an open track shows its level before it records, and then
// records the part from the anchor on. While the anchor is pending and not served, nothing is
// recorded. Runs with the shared lock held.
void Drainer::feed_track(std::string_view track_id, TrackState& track, const CaptureSignals& signals,
                         std::uint64_t before, std::size_t count, bool silence) {
  std::size_t begin = 0;
  bool recorded = false;
  if (track.recording && !track.fault) {
    std::optional<std::uint64_t> start;
    switch (track.anchor.kind) {
      case AnchorState::Kind::None:
        recorded = true;
        break;
      case AnchorState::Kind::Pending:
        // The served generation must equal the one this track waits for, as `anchor_sample` would
        // otherwise belong to another start request.
        if (signals.start_generation_served.load(std::memory_order_acquire) == track.anchor.value) {
          start = signals.anchor_sample.load(std::memory_order_relaxed);
          track.anchor = AnchorState::at(*start);
        }
        break;
      case AnchorState::Kind::At:
        start = track.anchor.value;
        break;
    }
    // With `before` 1000 and 480 samples, a start of 1200 skips 200 samples and records 280, a
    // start of 900 records the whole block, and a start of 1480 waits for the next one. Once
    // reached, the anchor is cleared and later blocks are recorded whole.
    if (start && *start < tarvik_common::saturate::add(before, count)) {
      begin = static_cast<std::size_t>(*start > before ? *start - before : 0);
      recorded = true;
      track.anchor = AnchorState::none();
    }
  }
  const std::span<const float> read(read_.data(), count);
  const std::span<const float> part = recorded ? read.subspan(begin) : read;
  const std::uint64_t width = select_into(selected_, part, channels_, track.mode);
  meter(track, selected_, width);
  if (!recorded) return;

  const std::size_t whole = selected_.size() - selected_.size() % width;
  for (std::size_t i = 0; i < whole; i += width) {
    for (std::size_t k = 0; k < width; ++k) track.bucket.feed(selected_[i + k]);
    track.bucket.end_frame(track.peaks);
  }
  for (std::size_t i = whole; i < selected_.size(); ++i) track.bucket.feed(selected_[i]);
  if (!track.take) return;
  // Read before the append, so that the gap noted below covers the frames the take really
  // accepted. If 200 of 480 silent frames went in, the gap is 200 frames long.
  const std::uint64_t at = track.take->frames();
  auto appended = track.take->push_up_to_limit(selected_, width);
  if (silence) track.take->note_gap(at, track.take->frames() - at);
  if (!appended) {
    tarvik_common::diag::write_line(kRecordingPrefix, "recording capture stopped: " + appended.error().display());
    // The take stays on the track, but `stop` answers with the fault instead of it. In the limit
    // case below no fault is set, so there `stop` returns the take.
    track.fault = std::move(appended.error());
    track.recording = false;
  } else if (*appended > 0) {
    // The take keeps what it holds and is registered at "stop"; nothing more is recorded.
    const recording_take::TakeBuffer& take = *track.take;
    tarvik_common::diag::write_line(
        kRecordingPrefix, "recording: the take on track " + tarvik_common::diag::escape(track_id) +
                              " reached the limit of " + std::to_string(recording_take::kSampleLimit) +
                              " samples (" + std::to_string(take.limit_frames()) + " frames x " +
                              std::to_string(take.width()) +
                              " channels) and records nothing more; \"stop\" registers it cut at the limit");
    track.recording = false;
  }
}

// Called with the shared lock held. `recording` is cleared first, so the track stops even when
// building the message throws, and a fault already present is kept because it came first.
void fault_out_of_memory(std::string_view track_id, TrackState& track) noexcept {
  track.recording = false;
  if (track.fault) return;
  try {
    track.fault = capture::CaptureFault::refused("recording capture ran out of memory on track " +
                                                 std::string(track_id) + "; the take is lost");
    tarvik_common::diag::write_line(kRecordingPrefix, "recording capture stopped: out of memory growing the take on track " +
                                                          tarvik_common::diag::escape(track_id));
  } catch (...) {
    // Not even the message fits: the track stays stopped, and its "stop" finds no fault
    // but the take it held.
  }
}

// Each open track gets a meter frame, recording or not; peak batches come from recording tracks.
// Batches are cut out under the lock and published after it, so packing them does not hold up the
// connection thread.
void publish_meters_and_batches(Shared& shared, event_sink::EventSink& events) {
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> batches;
  {
    const std::lock_guard guard(shared.lock);
    if (shared.tracks.empty()) return;
    std::vector<recording::MeterFrame> frames;
    frames.reserve(shared.tracks.size());
    for (auto& [id, track] : shared.tracks) {
      frames.push_back(track.take_meter_frame(id));
      if (!track.recording) continue;
      // Sends full batches and leaves the rest: of two batches' worth and 3 pairs more, the 3 stay
      // for a later pass or for `stop`, which publishes what is left at the end.
      while (track.peaks.size() >= kPeakBatchPairs) {
        const auto end = track.peaks.begin() + static_cast<std::ptrdiff_t>(kPeakBatchPairs);
        batches.emplace_back(id, std::vector<std::uint32_t>(track.peaks.begin(), end));
        track.peaks.erase(track.peaks.begin(), end);
      }
    }
    events.publish(recording::input_meters_event(frames));
  }
  for (auto& [id, pairs] : batches) {
    events.publish(recording::recording_peaks_event_with_pair_count(std::move(id), peak_pack::packed_bytes(pairs),
                                                                    static_cast<double>(kPeakBatchPairs)));
  }
}

// Tells each open track once about a lost input, over several passes if need be. With tracks A, B
// and C, if the event for B is refused, A is already in `input_loss_queued`, and the next pass
// sends just B and C. The ids are copied so that publishing runs without the lock.
void report_input_loss(Shared& shared, event_sink::EventSink& events) {
  std::vector<std::string> pending;
  {
    const std::lock_guard guard(shared.lock);
    if (shared.input_loss_reported) return;
    for (const auto& [id, track] : shared.tracks) {
      if (!shared.input_loss_queued.contains(id)) pending.push_back(id);
    }
  }
  // A track counts as told only once its event is in the queue: a full queue leaves the
  // rest for the next pass.
  for (const std::string& id : pending) {
    if (!events.publish(recording::recording_input_lost_event(id, "device-ended"))) return;
    const std::lock_guard guard(shared.lock);
    shared.input_loss_queued.insert(id);
  }
  const std::lock_guard guard(shared.lock);
  shared.input_loss_reported = true;
  shared.input_loss_queued.clear();
}

// Returns when a stop is requested, after one last drain. The ring, the shared state and the
// signals must outlive the call, as they are held by reference.
void drain_until_stopped(event_sink::EventSink& events, Shared& shared, CaptureSignals& signals,
                         capture_ring::CaptureRing& ring, std::optional<drift_probe::DriftProbe> probe) {
  Drainer drainer(signals);
  // A failure of one step (an exhausted heap while publishing, say) skips that step this
  // pass and is told once; it never ends the thread, whose end would take the process.
  bool failure_told = false;
  const auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      if (failure_told) return;
      failure_told = true;
      // Writing the message may itself throw, for instance when the heap is exhausted, and that
      // must not leave the thread either.
      try {
        tarvik_common::diag::write_line(kRecordingPrefix, std::string("recording capture pass failed: ") + e.what() +
                                                              "; the capture thread goes on");
      } catch (...) {
      }
    }
  };
  // If this fails, the buffers grow on demand in later passes.
  guarded([&] { drainer.reserve(ring.capacity()); });
  const Clock::time_point loop_start = Clock::now();
  Clock::time_point last_drift = loop_start;
  Clock::time_point last_meter = loop_start;
  CallbackWatch watch(signals, loop_start);
  for (;;) {
    if (signals.stop_requested.load(std::memory_order_acquire)) {
      guarded([&] { drainer.drain(shared, signals, ring); });
      // Also acknowledged on the way out, so that a `stop` waiting at this moment does not run
      // into its timeout with no thread left to answer.
      signals.quiesce_acknowledged.store(signals.quiesce_requested.load(std::memory_order_acquire),
                                         std::memory_order_release);
      return;
    }
    // Read before the drain and acknowledged after it. Reading it afterwards could acknowledge a
    // request that came during the drain, whose samples may not have been picked up yet.
    const std::uint64_t requested = signals.quiesce_requested.load(std::memory_order_acquire);
    guarded([&] { drainer.drain(shared, signals, ring); });

    const Clock::time_point now = Clock::now();
    if (probe && now - last_drift >= kDriftPeriod) {
      last_drift = now;
      const double elapsed_ms = std::chrono::duration<double, std::milli>(now - loop_start).count();
      probe->record(signals.callback_frames.load(std::memory_order_relaxed),
                    signals.played_frames_seen.load(std::memory_order_relaxed), elapsed_ms);
      if (const std::optional<double> ppm = probe->drift_ppm()) {
        // Kept as an integer in thousandths, so 12.345 ppm is stored as 12345 and divided again by
        // `capture_drift_reading`. The value is stored before the valid flag, so a reader that
        // sees the flag also sees a value.
        signals.drift_milli_ppm.store(tarvik_common::saturate::to_int<std::int64_t>(*ppm * 1000.0),
                                      std::memory_order_relaxed);
        signals.drift_valid.store(true, std::memory_order_release);
      }
    }
    // Acknowledged even when the drain failed and was skipped, so a failing pass does not hold
    // `stop` for its whole timeout.
    signals.quiesce_acknowledged.store(requested, std::memory_order_release);
    // Comes before the check of `input_lost`, so a stall found in this pass is also reported in
    // this pass.
    watch.look(shared, signals, now);

    if (signals.input_lost.load(std::memory_order_acquire)) guarded([&] { report_input_loss(shared, events); });

    if (now - last_meter >= kMeterPeriod) {
      last_meter = now;
      guarded([&] { publish_meters_and_batches(shared, events); });
    }
    std::this_thread::sleep_for(kDrainPeriod);
  }
}

// Zero, or a count beyond 32 bits, is no usable buffer size and reads as the default; 480 gives
// "480 frames".
std::string capture_buffer_text(const CaptureSignals& signals) {
  const std::uint64_t frames = signals.input_buffer_frames.load(std::memory_order_acquire);
  if (frames >= 1 && frames <= 4'294'967'295ULL) return std::to_string(frames) + " frames";
  return "device default";
}

drift_probe::DriftReading capture_drift_reading(const CaptureSignals& signals) {
  // Asked first: with a single clock there is no second one to drift against, so a stored
  // measurement would not matter.
  if (signals.single_clock.load(std::memory_order_acquire)) return drift_probe::DriftReading::not_applicable();
  if (signals.drift_valid.load(std::memory_order_acquire)) {
    return drift_probe::DriftReading::measured(
        static_cast<double>(signals.drift_milli_ppm.load(std::memory_order_relaxed)) / 1000.0);
  }
  return drift_probe::DriftReading::not_measured();
}

}  // namespace tarvik_engine_host::capture_writer
