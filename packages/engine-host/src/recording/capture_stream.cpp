/*
 * Runs audio capture from the connection thread's side while a second thread drains the input into
 * takes. `open` registers a track and, in device mode, starts the thread on first use; `start`
 * arms a take and agrees with the audio callback on its first sample; `stop` waits for the drain
 * to catch up and hands the take out. Both threads share the track table behind one mutex, while
 * flags and counters travel through the atomics in `signals_`. Waits that depend on the capture
 * thread run without that mutex, since the capture thread needs it to make progress.
 */
#include "capture_stream.hpp"

#include <algorithm>

#include "diag.hpp"
#include "named_thread.hpp"
#include "peak_pack.hpp"
#include "recording_events.hpp"

namespace tarvik_engine_host::capture_stream {

namespace {

using capture::CaptureSignals;
using capture_writer::AnchorState;
using capture_writer::TrackState;
using Clock = std::chrono::steady_clock;

std::string no_open_input(std::string_view verb, std::string_view track_id) {
  return "recording." + std::string(verb) + " refused: no open input for track " + std::string(track_id);
}

// Connection thread: polls `done` every millisecond, without any lock held, until it
// holds or `timeout` passed; true when it held.
template <class Done>
bool poll_until(Done&& done, std::chrono::milliseconds timeout) {
  // `done` is tested before the clock, so even a zero timeout tests it once, and a condition met
  // during the last sleep still counts as met.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWaitStep);
  }
}

}  // namespace

// Closing the slot wakes an opener whose capture thread ended without an answer, so it need not
// sit out the whole timeout. A moved-from sender has no slot and closes nothing, which lets the
// sender travel through the thread arguments without ending the channel early.
OpenReply::Sender::~Sender() {
  if (!slot_) return;
  {
    const std::lock_guard guard(slot_->lock);
    slot_->closed = true;
  }
  slot_->ready.notify_all();
}

// The first answer wins, and one sent after `wait` took an answer is dropped because the slot is
// closed by then. Must not be called on a moved-from sender, whose slot pointer is null.
void OpenReply::Sender::send(Answer answer) {
  {
    const std::lock_guard guard(slot_->lock);
    if (slot_->answer || slot_->closed) return;
    slot_->answer = std::move(answer);
  }
  slot_->ready.notify_all();
}

std::pair<OpenReply::Sender, std::shared_ptr<OpenReply::Slot>> OpenReply::channel() {
  auto slot = std::make_shared<Slot>();
  return {Sender(slot), slot};
}

std::optional<OpenReply::Answer> OpenReply::wait(Slot& slot, std::chrono::milliseconds timeout) {
  std::unique_lock guard(slot.lock);
  slot.ready.wait_for(guard, timeout, [&] { return slot.answer.has_value() || slot.closed; });
  // The answer is tested rather than `closed`: a sender that answers and ends at once has set both
  // before the waiter wakes, and its answer still counts.
  if (!slot.answer) return std::nullopt;
  std::optional<Answer> out = std::move(slot.answer);
  slot.answer.reset();
  slot.closed = true;  // a second answer is never taken
  return out;
}

// The callback and the pending end hold the same ring and signals, so what the callback pushes and
// counts is what the drainer later reads. The pointers are copied into the callback first and
// moved into the pending end afterwards.
std::pair<capture::CaptureCallback, PendingAttach> attach(std::shared_ptr<render_share::RenderShare> share,
                                                          std::size_t capacity_samples) {
  auto signals = std::make_shared<CaptureSignals>();
  auto ring = std::make_shared<capture_ring::CaptureRing>(capacity_samples);
  capture::CaptureCallback callback(std::move(share), signals, ring, 1);
  return {std::move(callback), PendingAttach{std::move(ring), std::move(signals)}};
}

CaptureStream::CaptureStream(std::shared_ptr<render_share::RenderShare> share,
                             std::shared_ptr<event_sink::EventSink> events, DeviceThreadBody device_body)
    : share_(std::move(share)),
      events_(std::move(events)),
      shared_(std::make_shared<capture_writer::Shared>()),
      signals_(std::make_shared<CaptureSignals>()),
      device_body_(std::move(device_body)) {}

std::expected<std::unique_ptr<CaptureStream>, CaptureFault> CaptureStream::attached(
    std::shared_ptr<render_share::RenderShare> share, std::shared_ptr<event_sink::EventSink> events,
    AttachedCapture capture, std::unique_ptr<capture::InputRebuild> rebuild) {
  // The null device body means that `open` can never start a device thread on an attached stream;
  // without a running thread it answers that there is no input device.
  std::unique_ptr<CaptureStream> stream(new CaptureStream(std::move(share), std::move(events), nullptr));
  stream->attached_ = true;
  stream->rebuild_ = std::move(rebuild);
  // Replaces the signals made by the constructor with those the duplex callback writes to. This
  // must come before the thread body copies the pointer, or the drainer would watch counters and
  // flags that the callback does not touch.
  stream->signals_ = capture.pending.signals;
  // The ring carries the unit's interleaved input; the drainer starts at its width.
  stream->signals_->input_channels.store(std::max<std::uint64_t>(capture.channels, 1), std::memory_order_release);
  // The body owns shared pointers and not the stream, so nothing it uses depends on the stream
  // object's address or lifetime.
  auto body = [events = stream->events_, shared = stream->shared_, signals = stream->signals_,
               ring = std::move(capture.pending.ring)] {
    capture_writer::drain_until_stopped(*events, *shared, *signals, *ring, std::nullopt);
  };
  auto thread = tarvik_common::named_thread::start("engine-host-capture-attached", std::move(body));
  if (!thread) return std::unexpected(CaptureFault::open("capture thread: " + thread.error().message()));
  stream->thread_ = CaptureThread{std::move(*thread), capture.channels, capture.sample_rate, true};
  return stream;
}

// Joins before the members go; destroying a `std::thread` that is still joinable would terminate
// the process.
CaptureStream::~CaptureStream() { shutdown_device(); }

// Takes over the format of a rebuilt unit. A new sample rate alone is just noted for later takes,
// while a new channel count also makes the drainer discard what the ring still holds, because
// those samples may be interleaved at the old width.
void CaptureStream::adopt_opened(std::uint64_t channels, std::uint32_t sample_rate) {
  if (!thread_) return;
  const bool changed = thread_->channels != channels;
  thread_->channels = channels;
  thread_->sample_rate = sample_rate;
  if (!changed) return;
  // The width is stored before the generation is raised, so a drainer that sees the new generation
  // also reads the new width. In the other order it could adopt the generation with the old width
  // and split frames wrongly from then on.
  signals_->input_channels.store(std::max<std::uint64_t>(channels, 1), std::memory_order_release);
  signals_->width_generation.fetch_add(1, std::memory_order_acq_rel);
  const std::lock_guard guard(shared_->lock);
  for (auto& [id, track] : shared_->tracks) track.width = capture::take_width(track.mode, channels);
}

std::expected<void, CaptureFault> CaptureStream::start_device_thread(const std::optional<std::string>& device_id) {
  auto [sender, slot] = OpenReply::channel();
  // An earlier shutdown leaves this flag set; unless it is cleared before the thread starts, the
  // new drain loop would end on its first pass.
  signals_->stop_requested.store(false, std::memory_order_release);
  DeviceThreadArgs args{share_, events_, shared_, signals_, std::move(sender), device_id};
  // The arguments are move-only because of the sender, so they sit behind a shared pointer to keep
  // the lambda copyable. They are moved into the body by value, which ties the sender's life to
  // the body: when the body returns, the slot closes.
  auto body = [run = device_body_, args = std::make_shared<DeviceThreadArgs>(std::move(args))]() mutable {
    run(std::move(*args));
  };
  auto thread = tarvik_common::named_thread::start("engine-host-capture", std::move(body));
  if (!thread) return std::unexpected(CaptureFault::open("capture thread: " + thread.error().message()));
  std::optional<OpenReply::Answer> answer =
      OpenReply::wait(*slot, std::chrono::duration_cast<std::chrono::milliseconds>(kOpenReplyTimeout));
  // An error answer or no answer at all means there is no usable input, and the thread is joined
  // before returning either way. Without an answer the thread may still be opening the device and
  // later start draining, so it is told to stop first; otherwise the join could wait forever.
  if (!answer || !answer->has_value()) {
    if (!answer) signals_->stop_requested.store(true, std::memory_order_release);
    thread->join();
    if (answer) return std::unexpected(std::move(answer->error()));
    return std::unexpected(CaptureFault::open("the capture thread ended before the input stream was open"));
  }
  thread_ = CaptureThread{std::move(*thread), (*answer)->channels, (*answer)->sample_rate, false};
  return {};
}

// In device mode a named device matters when this call starts the thread; later tracks join the
// input that is already open. In attached mode, naming the current input changes nothing, and
// naming another one rebuilds the unit unless a take is running.
std::expected<CaptureOpened, CaptureFault> CaptureStream::open(const capture::OpenRequest& request) {
  if (request.device_id) {
    if (attached_ && !rebuild_) {
      return std::unexpected(CaptureFault::refused(
          "recording.arm refused: this connection captures the input its output stream opened, so no deviceId may "
          "be named"));
    }
    if (rebuild_ && !rebuild_->is_current_input(*request.device_id)) {
      // Whatever the surface believes about the input, a unit a take is captured
      // through is never rebuilt.
      if (std::optional<std::string> recording = recording_track()) {
        return std::unexpected(CaptureFault::refused("recording.arm refused: track " + *recording +
                                                     " is recording; moving the input device rebuilds the "
                                                     "unit that take is being captured through \u2014 "
                                                     "stop the recording first"));
      }
      auto rebuilt = rebuild_->rebuild_input(*request.device_id);
      if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
      adopt_opened(rebuilt->channels, rebuilt->sample_rate);
    }
  }
  if (!thread_) {
    if (!device_body_) return std::unexpected(CaptureFault(CaptureFault::NoInputDevice{}));
    if (auto started = start_device_thread(request.device_id); !started) return std::unexpected(started.error());
  }
  const std::uint64_t width = capture::take_width(request.mode, thread_->channels);
  {
    const std::lock_guard guard(shared_->lock);
    // Opening an id that is already in the table replaces its whole state, including a take it
    // held.
    shared_->tracks.insert_or_assign(request.track_id, TrackState::fresh(width, request.mode));
  }
  return CaptureOpened{thread_->channels, thread_->sample_rate};
}

std::optional<std::string> CaptureStream::recording_track() const {
  const std::lock_guard guard(shared_->lock);
  for (const auto& [id, track] : shared_->tracks) {
    if (track.recording) return id;
  }
  return std::nullopt;
}

// With tracks A and B open, closing A leaves the device thread running and closing B stops it. An
// unknown id erases nothing. The shutdown comes after the lock is released because it joins a
// thread that takes the same lock.
void CaptureStream::close(std::string_view track_id) {
  bool last = false;
  {
    const std::lock_guard guard(shared_->lock);
    if (auto it = shared_->tracks.find(track_id); it != shared_->tracks.end()) shared_->tracks.erase(it);
    last = shared_->tracks.empty();
  }
  if (last && thread_ && !thread_->attached) shutdown_device();
}

// Arms the take as pending under a new generation, asks the callback to serve that generation,
// then waits for the sample at which the take begins. If nobody serves it in time, the take still
// runs, but from the next drained block and with an estimated position.
std::expected<capture::StartAnchor, CaptureFault> CaptureStream::start(std::string_view track_id) {
  if (!thread_) return std::unexpected(CaptureFault(CaptureFault::NoInputDevice{}));
  // A duplex session that has had a unit and has none now (a move that left no device
  // that opens): nothing would call back, so nothing would be recorded.
  const std::uint64_t runs = signals_->unit_runs.load(std::memory_order_acquire);
  if (attached_ && runs != 0 && (runs & 1U) == 0) {
    return std::unexpected(
        CaptureFault::refused("recording.start refused: this connection has no running audio unit to capture "
                              "through; select an output "
                              "device that opens first"));
  }
  std::uint64_t generation = 0;
  {
    const std::lock_guard guard(shared_->lock);
    auto it = shared_->tracks.find(track_id);
    if (it == shared_->tracks.end()) return std::unexpected(CaptureFault::refused(no_open_input("start", track_id)));
    TrackState& track = it->second;
    generation = signals_->start_generation_requested.load(std::memory_order_acquire) + 1;
    track.take.emplace(track.width, thread_->sample_rate);
    // The serial tells this take from an earlier one of the same track that the capture thread may
    // still be growing; that one no longer matches when it comes back and is dropped.
    track.take_serial = ++shared_->next_take_serial;
    track.take_lent = false;
    if (take_limit_for_tests_) track.take->set_limit_frames_for_tests(*take_limit_for_tests_);
    if (take_failure_for_tests_) track.take->fail_growth_past_frames_for_tests(*take_failure_for_tests_);
    track.anchor = AnchorState::pending(generation);
    track.fault.reset();
    track.reset_meters();
    track.bucket.reset();
    track.peaks.clear();
    track.recording = true;
  }
  // Published after the track is marked as recording and pending. If the callback could serve the
  // request earlier, the drain might pass the anchor sample while the track was not yet recording,
  // and the start of the take would be lost.
  signals_->start_generation_requested.store(generation, std::memory_order_release);

  capture::StartAnchor anchor;
  AnchorState decided = AnchorState::none();
  const bool served = poll_until(
      [&] { return signals_->start_generation_served.load(std::memory_order_acquire) >= generation; },
      std::chrono::duration_cast<std::chrono::milliseconds>(kAnchorTimeout));
  // The relaxed loads below rely on the acquire load of the served generation that came before
  // them.
  if (served) {
    anchor.position_frames = signals_->anchor_position.load(std::memory_order_relaxed);
    anchor.latency_frames = signals_->anchor_latency.load(std::memory_order_relaxed);
    anchor.anchored = true;
    decided = AnchorState::at(signals_->anchor_sample.load(std::memory_order_relaxed));
  } else {
    anchor.position_frames = capture::heard_position(*share_);
    anchor.latency_frames = share_->output_latency_frames();
    anchor.anchored = false;
  }
  {
    const std::lock_guard guard(shared_->lock);
    auto it = shared_->tracks.find(track_id);
    // The drain may have met the served anchor already and moved the track past it, or the track
    // may have been closed or opened anew during the wait. The decision is applied just to an
    // anchor still pending for this very generation.
    if (it != shared_->tracks.end() && it->second.anchor == AnchorState::pending(generation)) {
      it->second.anchor = decided;
    }
  }
  anchor.sample_rate = share_->sample_rate();
  return anchor;
}

// Proceeds in a fixed order: let the drain catch up, wait for a take lent out for growth, then
// detach everything under one lock. Taking the buffer earlier would cut off samples still in the
// ring.
std::expected<recording_take::TakeBuffer, CaptureFault> CaptureStream::stop(std::string_view track_id) {
  {
    const std::lock_guard guard(shared_->lock);
    if (!shared_->tracks.contains(track_id)) {
      return std::unexpected(CaptureFault::refused(no_open_input("stop", track_id)));
    }
  }
  // The drain loop reads the request counter before a pass and acknowledges that value after it.
  // If three requests came before, `q` is 4, and an acknowledgement of 4 or more proves that a
  // full pass began after this call.
  const std::uint64_t q = signals_->quiesce_requested.fetch_add(1, std::memory_order_acq_rel) + 1;
  const bool quiet = poll_until(
      [&] { return signals_->quiesce_acknowledged.load(std::memory_order_acquire) >= q; }, kQuiesceTimeout);
  if (!quiet) {
    tarvik_common::diag::write_line(
        "[engine-host] ", "recording.stop: the capture writer did not quiesce within " +
                              std::to_string(kQuiesceTimeout.count()) +
                              " ms; the take may be short by the blocks still in flight");
  }

  // A take the capture thread is growing comes back within its pass; one still out after
  // the quiesce wait (a stalled capture thread) is waited for a while longer.
  const auto lent = [&] {
    const std::lock_guard guard(shared_->lock);
    auto it = shared_->tracks.find(track_id);
    return it != shared_->tracks.end() && it->second.take_lent;
  };
  if (lent() && !poll_until([&] { return !lent(); }, kLentTakeTimeout)) {
    return std::unexpected(CaptureFault::refused(
        "recording.stop refused: the capture thread still holds the take of track " + std::string(track_id) +
        " after " + std::to_string(kLentTakeTimeout.count()) + " ms; the take is lost"));
  }

  const std::lock_guard guard(shared_->lock);
  // Looked up again because the lock was released during the waits, so the earlier check no longer
  // vouches for the entry.
  auto it = shared_->tracks.find(track_id);
  if (it == shared_->tracks.end()) return std::unexpected(CaptureFault::refused(no_open_input("stop", track_id)));
  TrackState& track = it->second;
  track.recording = false;
  track.anchor = AnchorState::none();
  // Closes the bucket in progress so that the last, shorter stretch of audio also gets its peaks.
  // They are published before the fault is examined, so the drawn waveform is complete even when
  // the take fails.
  track.bucket.flush(track.peaks);
  std::vector<std::uint32_t> peaks = std::exchange(track.peaks, {});
  std::optional<recording_take::TakeBuffer> take = std::exchange(track.take, std::nullopt);
  if (!peaks.empty()) {
    events_->publish(recording::recording_peaks_event_with_pair_count(
        std::string(track_id), peak_pack::packed_bytes(peaks), static_cast<double>(peaks.size())));
  }
  // A fault outranks the take: the buffer has already left the track and is dropped with this
  // return. Both are taken out, so a second `stop` finds neither and is refused.
  std::optional<CaptureFault> fault = std::exchange(track.fault, std::nullopt);
  if (fault) return std::unexpected(std::move(*fault));
  if (!take) {
    return std::unexpected(
        CaptureFault::refused("recording.stop refused: no capture running for track " + std::string(track_id)));
  }
  return std::move(*take);
}

std::expected<void, CaptureFault> CaptureStream::push_input(std::string_view, std::span<const float>,
                                                            std::uint64_t) {
  return std::unexpected(CaptureFault::refused("recording input injection is unavailable on a real capture stream"));
}

// Emptying `thread_` first makes a second call do nothing. It must be called without the shared
// lock, as the capture thread's last drain needs that lock before it can be joined.
void CaptureStream::shutdown_device() {
  std::optional<CaptureThread> thread = std::exchange(thread_, std::nullopt);
  if (!thread) return;
  signals_->stop_requested.store(true, std::memory_order_release);
  if (thread->handle.joinable()) thread->handle.join();
  {
    const std::lock_guard guard(shared_->lock);
    // Loss reporting is reset after the join, when the old thread can no longer set it, so the
    // next device starts with a clean state and can report a loss of its own.
    shared_->input_loss_reported = false;
    shared_->input_loss_queued.clear();
  }
  signals_->input_lost.store(false, std::memory_order_release);
}

}  // namespace tarvik_engine_host::capture_stream
