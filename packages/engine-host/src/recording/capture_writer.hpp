// The consumer side of capture: the per-track capture state shared by the connection
// thread and the capture thread, the drain pass that turns what the ring holds into
// takes, meters and peak pairs, and the drain loop of a capture thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture.hpp"
#include "capture_ring.hpp"
#include "drift_probe.hpp"
#include "event_sink.hpp"
#include "peak_pack.hpp"
#include "recording_events.hpp"
#include "recording_take.hpp"

namespace tarvik_engine_host::capture_writer {

// Peak pairs per "recording-peaks" event while a take grows.
inline constexpr std::size_t kPeakBatchPairs = 128;

// Where a take starts in the stream of pushed samples.
struct AnchorState {
  enum class Kind : std::uint8_t { None, Pending, At };
  Kind kind = Kind::None;
  std::uint64_t value = 0;  // Pending: the start generation; At: the sample index
  static AnchorState none() noexcept { return {}; }
  static AnchorState pending(std::uint64_t generation) noexcept { return {Kind::Pending, generation}; }
  static AnchorState at(std::uint64_t sample) noexcept { return {Kind::At, sample}; }
  bool operator==(const AnchorState&) const = default;
};

struct TrackState {
  AnchorState anchor;
  std::optional<capture::CaptureFault> fault;  // what stopped the take
  std::vector<std::uint32_t> peaks;            // packed pairs not yet published
  std::optional<recording_take::TakeBuffer> take;
  std::uint64_t width = 1;
  double sum_squares_l = 0.0;
  double sum_squares_r = 0.0;
  std::uint64_t metered_frames = 0;
  float peak_l = 0.0F;
  float peak_r = 0.0F;
  peak_pack::PeakBucket bucket;
  std::uint64_t take_serial = 0;  // which take `take` is (Shared::next_take_serial)
  bool take_lent = false;         // the capture thread is growing the take without the lock
  bool recording = false;
  capture::ChannelMode mode = capture::ChannelMode::Stereo;

  // Connection thread: a freshly opened track (not recording, nothing measured).
  static TrackState fresh(std::uint64_t width, capture::ChannelMode mode);
  void reset_meters() noexcept;
  // Capture thread: the meter frame since the last one; the accumulators return to 0.
  recording::MeterFrame take_meter_frame(const std::string& track_id) noexcept;
};

// Shared by the connection thread and the capture thread, behind `lock`. Lock order:
// this lock before the outgoing queue's.
struct Shared {
  std::mutex lock;
  std::map<std::string, TrackState, std::less<>> tracks;
  // The input was lost: the tracks whose "recording-input-lost" is queued, until every
  // open track's is (then `input_loss_reported`).
  std::set<std::string, std::less<>> input_loss_queued;
  std::uint64_t next_take_serial = 0;
  bool input_loss_reported = false;
};

class Drainer {
 public:
  // Capture thread: a drainer at the signals' current channel count (at least 1) and
  // width-change generation, nothing consumed.
  explicit Drainer(const capture::CaptureSignals& signals);

  // Capture thread: one pass: adopts a width change (discarding the ring), then reads
  // every whole frame available and hands it to the open tracks, with silence in place of
  // each gap the producer logged (blocks it dropped), so later samples keep their place.
  void drain(Shared& shared, const capture::CaptureSignals& signals, capture_ring::CaptureRing& ring);

  // Samples taken out of the ring so far (discarded ones included), saturating; the
  // same numbering as the producer's pushed-sample count.
  std::uint64_t consumed() const noexcept { return consumed_; }
  // Capture thread, before draining: scratch for passes of up to `samples` samples, so
  // that a pass allocates only for the takes it grows.
  void reserve(std::size_t samples);
  std::uint64_t channels() const noexcept { return channels_; }

 private:
  // A take lent out of the shared state while it grows.
  struct Lent {
    std::uint64_t serial = 0;
    recording_take::TakeBuffer take;
    bool failed = false;
  };

  // `count` samples in read_ (silence standing for dropped input when `silence`) to every
  // open track.
  void feed(Shared& shared, const capture::CaptureSignals& signals, std::size_t count, bool silence);
  void feed_silence(Shared& shared, const capture::CaptureSignals& signals, std::uint64_t samples);
  void grow_takes(Shared& shared, std::uint64_t frames);
  void feed_track(std::string_view track_id, TrackState& track, const capture::CaptureSignals& signals,
                  std::uint64_t before, std::size_t count, bool silence);

  std::vector<Lent> lent_;
  std::vector<float> read_;
  std::vector<float> selected_;
  std::uint64_t channels_;
  std::uint64_t width_generation_;
  std::uint64_t consumed_ = 0;
};

// Capture thread: the track stops recording with an out-of-memory fault (kept when it
// already has one) and one line.
void fault_out_of_memory(std::string_view track_id, TrackState& track) noexcept;

// Capture thread: the 50 ms publication: one "input-meters" event with a frame per open
// track (under the lock; none without tracks), then one "recording-peaks" event per
// batch of 128 pairs split off recording tracks (after the lock).
void publish_meters_and_batches(Shared& shared, event_sink::EventSink& events);

// Capture thread, once the input is lost: one "recording-input-lost" ("device-ended") per
// open track, each marked told only once the sink queued it; the rest wait for the next
// call when the sink refuses one.
void report_input_loss(Shared& shared, event_sink::EventSink& events);

// How long a running duplex unit may leave its callback uncalled before its input
// counts as lost.
inline constexpr auto kStallLimit = std::chrono::milliseconds(250);

// Capture thread body: drains every 5 ms until the signals' stop flag is set (a last
// pass runs first), acknowledging quiesce requests, sampling drift once a second when a
// probe is given, reporting a lost input once and publishing meters and peak batches
// every 50 ms. While a duplex unit runs (attached capture), a callback that made no
// progress for kStallLimit marks the input lost; progress after that clears the loss,
// so a later one is reported again.
void drain_until_stopped(event_sink::EventSink& events, Shared& shared, capture::CaptureSignals& signals,
                         capture_ring::CaptureRing& ring, std::optional<drift_probe::DriftProbe> probe);

// Any thread: the capture statistics a connection reports at its end: the input buffer
// ("{} frames" for 1 ..= 4,294,967,295 stored frames, else "device default") and the
// drift (not applicable with a single clock, measured when valid, else not measured).
std::string capture_buffer_text(const capture::CaptureSignals& signals);
drift_probe::DriftReading capture_drift_reading(const capture::CaptureSignals& signals);

}  // namespace tarvik_engine_host::capture_writer
