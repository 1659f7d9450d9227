// The real capture backend. Device mode: the first opened track starts the capture
// thread "engine-host-capture", which opens the platform input stream (its body is
// supplied by the device layer) and drains it; the last close stops it. Attached mode:
// the duplex unit's callback already receives the input and pushes it into the ring;
// the thread "engine-host-capture-attached" only drains, from `attached` until the
// stream is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "capture.hpp"
#include "capture_callback.hpp"
#include "capture_ring.hpp"
#include "capture_writer.hpp"
#include "event_sink.hpp"
#include "render_share.hpp"

namespace tarvik_engine_host::capture_stream {

using capture::CaptureFault;
using capture::CaptureOpened;

inline constexpr auto kOpenReplyTimeout = std::chrono::seconds(1);
inline constexpr auto kAnchorTimeout = std::chrono::milliseconds(500);
inline constexpr auto kQuiesceTimeout = std::chrono::milliseconds(250);
// How long "stop" waits for a take the capture thread is growing, past the quiesce wait.
inline constexpr auto kLentTakeTimeout = std::chrono::milliseconds(5000);
inline constexpr auto kWaitStep = std::chrono::milliseconds(1);

// The one-slot channel by which a device capture thread answers `open`. Both ends hold
// the slot, so an answer sent after the opener gave up lands in the slot and is dropped
// with it; a sender that ends without answering closes the slot.
class OpenReply {
 public:
  using Answer = std::expected<CaptureOpened, CaptureFault>;
  struct Slot {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<Answer> answer;
    bool closed = false;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender();
    // Capture thread: answers once; later answers are ignored.
    void send(Answer answer);

   private:
    std::shared_ptr<Slot> slot_;
  };

  // Connection thread: a fresh channel.
  static std::pair<Sender, std::shared_ptr<Slot>> channel();
  // Connection thread: the answer, or none when the sender closed without one or
  // `timeout` passed.
  static std::optional<Answer> wait(Slot& slot, std::chrono::milliseconds timeout);
};

// What a device capture thread is started with.
struct DeviceThreadArgs {
  std::shared_ptr<render_share::RenderShare> share;
  std::shared_ptr<event_sink::EventSink> events;
  std::shared_ptr<capture_writer::Shared> shared;
  std::shared_ptr<capture::CaptureSignals> signals;
  OpenReply::Sender reply;
  std::optional<std::string> device_id;
};

// The body of "engine-host-capture": opens the input, answers on `reply`, drains until
// the stop flag and drops the stream.
using DeviceThreadBody = std::function<void(DeviceThreadArgs)>;

// The consumer end of a fresh ring and its signals, waiting for the duplex unit to open.
struct PendingAttach {
  std::shared_ptr<capture_ring::CaptureRing> ring;
  std::shared_ptr<capture::CaptureSignals> signals;
};

// A PendingAttach plus the duplex unit's input format.
struct AttachedCapture {
  PendingAttach pending;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// Device layer: fresh signals and a ring of max(capacity, 1) samples: the real-time
// producer (1 channel, nothing pushed) and the consumer end.
std::pair<capture::CaptureCallback, PendingAttach> attach(std::shared_ptr<render_share::RenderShare> share,
                                                          std::size_t capacity_samples);

class CaptureStream final : public capture::CaptureBackend {
 public:
  // Connection thread: device mode, no thread, empty state, fresh signals; `device_body`
  // runs on "engine-host-capture" when the first track opens.
  CaptureStream(std::shared_ptr<render_share::RenderShare> share, std::shared_ptr<event_sink::EventSink> events,
                DeviceThreadBody device_body);

  // Connection thread: attached mode, draining on "engine-host-capture-attached", or
  // `Open` "capture thread: {}" when the thread cannot be started.
  static std::expected<std::unique_ptr<CaptureStream>, CaptureFault> attached(
      std::shared_ptr<render_share::RenderShare> share, std::shared_ptr<event_sink::EventSink> events,
      AttachedCapture capture, std::unique_ptr<capture::InputRebuild> rebuild);

  ~CaptureStream() override;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  void adopt_opened(std::uint64_t channels, std::uint32_t sample_rate) override;
  bool supports_device_selection() const override { return !attached_mode() || rebuild_ != nullptr; }
  bool supports_monitoring() const override { return attached_mode(); }
  bool supports_input_change() const override { return attached_mode() && rebuild_ != nullptr; }
  std::expected<CaptureOpened, CaptureFault> open(const capture::OpenRequest& request) override;
  void close(std::string_view track_id) override;
  std::expected<capture::StartAnchor, CaptureFault> start(std::string_view track_id) override;
  std::expected<recording_take::TakeBuffer, CaptureFault> stop(std::string_view track_id) override;
  std::expected<void, CaptureFault> push_input(std::string_view track_id, std::span<const float> samples,
                                               std::uint64_t channels) override;

  // Connection thread: stops and joins the capture thread, if any.
  void shutdown_device();

  const std::shared_ptr<capture::CaptureSignals>& signals() const { return signals_; }
  // Tests: takes started from now on hold at most `frames` frames, to reach the limit quickly.
  void set_take_limit_frames_for_tests(std::uint64_t frames) { take_limit_for_tests_ = frames; }
  // Tests: takes started from now on fail to grow past `frames` frames (none: they grow).
  void set_take_growth_failure_for_tests(std::optional<std::uint64_t> frames) { take_failure_for_tests_ = frames; }
  const std::shared_ptr<capture_writer::Shared>& shared() const { return shared_; }

 private:
  struct CaptureThread {
    std::thread handle;
    std::uint64_t channels = 0;
    std::uint32_t sample_rate = 0;
    bool attached = false;
  };

  bool attached_mode() const { return attached_; }
  std::expected<void, CaptureFault> start_device_thread(const std::optional<std::string>& device_id);
  // Connection thread: the first track whose take is running, if any.
  std::optional<std::string> recording_track() const;

  std::unique_ptr<capture::InputRebuild> rebuild_;
  std::shared_ptr<render_share::RenderShare> share_;
  std::shared_ptr<event_sink::EventSink> events_;
  std::shared_ptr<capture_writer::Shared> shared_;
  std::shared_ptr<capture::CaptureSignals> signals_;
  std::optional<CaptureThread> thread_;
  DeviceThreadBody device_body_;
  std::optional<std::uint64_t> take_limit_for_tests_;
  std::optional<std::uint64_t> take_failure_for_tests_;
  bool attached_ = false;
};

}  // namespace tarvik_engine_host::capture_stream
