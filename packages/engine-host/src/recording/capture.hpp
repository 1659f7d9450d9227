// What crosses the capture backend interface: the channel mode, the backend's failure,
// the open and start results, the interface itself, and the lock-free record shared by
// the real-time producer, the capture thread and the connection thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "host_error.hpp"
#include "program.hpp"
#include "render_share.hpp"

namespace tarvik_engine_host::recording_take {
class TakeBuffer;
}

namespace tarvik_engine_host::capture {

// Which input channels a track records: both (stereo), the first, or the second.
using ChannelMode = program::ChannelMode;

// Any thread: "stereo", "input1", "input2"; anything else is no mode.
std::optional<ChannelMode> parse_channel_mode(std::string_view text) noexcept;

// Any thread: a take's channel count: 1 unless the mode is stereo and the input has at
// least 2 channels.
std::uint64_t take_width(ChannelMode mode, std::uint64_t input_channels) noexcept;

// The failure of every capture backend operation.
class CaptureFault {
 public:
  struct NoInputDevice {
    bool operator==(const NoInputDevice&) const = default;
  };
  struct Open {
    std::string message;
    bool operator==(const Open&) const = default;
  };
  struct Refused {
    std::string message;
    bool operator==(const Refused&) const = default;
  };
  using Variant = std::variant<NoInputDevice, Open, Refused>;

  CaptureFault(NoInputDevice v) : value_(v) {}
  CaptureFault(Open v) : value_(std::move(v)) {}
  CaptureFault(Refused v) : value_(std::move(v)) {}
  static CaptureFault open(std::string message) { return CaptureFault(Open{std::move(message)}); }
  static CaptureFault refused(std::string message) { return CaptureFault(Refused{std::move(message)}); }

  const Variant& value() const { return value_; }
  // Any thread: "No default audio input device", or the carried message.
  std::string display() const;
  // Any thread: the request error carrying the display text.
  transport_clock::HostError to_host_error() const { return transport_clock::HostError::message(display()); }

  bool operator==(const CaptureFault&) const = default;

 private:
  Variant value_;
};

struct OpenRequest {
  std::string track_id;
  std::optional<std::string> device_id;  // none: the default input device
  ChannelMode mode = ChannelMode::Stereo;
};

struct CaptureOpened {
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const CaptureOpened&) const = default;
};

struct StartAnchor {
  std::uint64_t position_frames = 0;  // transport position at the output device's rate
  std::uint64_t latency_frames = 0;
  std::uint32_t sample_rate = 0;
  bool anchored = false;  // true: the real-time callback published it
  bool operator==(const StartAnchor&) const = default;
};

// Moves the duplex unit's input to another device (implemented by the duplex layer).
class InputRebuild {
 public:
  virtual ~InputRebuild() = default;
  // Connection thread.
  virtual bool is_current_input(std::string_view device_id) = 0;
  // Connection thread.
  virtual std::expected<CaptureOpened, CaptureFault> rebuild_input(std::string_view device_id) = 0;
};

// A connection's capture backend, owned by the recording surface. Every operation runs
// on the connection thread.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual void adopt_opened(std::uint64_t channels, std::uint32_t sample_rate) = 0;
  virtual bool supports_test_control() const { return false; }
  virtual bool supports_device_selection() const = 0;
  virtual bool supports_monitoring() const = 0;
  virtual bool supports_input_change() const = 0;
  virtual std::expected<CaptureOpened, CaptureFault> open(const OpenRequest& request) = 0;
  virtual void close(std::string_view track_id) = 0;
  virtual std::expected<StartAnchor, CaptureFault> start(std::string_view track_id) = 0;
  virtual std::expected<recording_take::TakeBuffer, CaptureFault> stop(std::string_view track_id) = 0;
  virtual std::expected<void, CaptureFault> push_input(std::string_view track_id, std::span<const float> samples,
                                                       std::uint64_t channels) = 0;
};

// The record one capture stream shares between the real-time callback, the capture
// thread and the connection thread; every field is atomic and starts at zero.
struct CaptureSignals {
  using Word = std::atomic<std::uint64_t>;
  Word start_generation_requested{0};  // connection thread
  Word start_generation_served{0};     // real-time callback, release
  Word anchor_position{0};             // frames
  Word anchor_latency{0};              // frames
  Word anchor_sample{0};  // index of the anchor block's first sample in the stream, dropped blocks counted
  Word dropped_frames{0};
  Word callback_frames{0};
  Word played_frames_seen{0};
  Word quiesce_requested{0};
  Word quiesce_acknowledged{0};
  std::atomic<std::int64_t> drift_milli_ppm{0};
  Word input_buffer_frames{0};  // 0: the device default
  Word input_channels{0};
  Word width_generation{0};
  // Attached capture: odd while the duplex unit runs (one more at each open and each
  // close, written by the connection thread); 0 in device mode.
  Word unit_runs{0};
  std::atomic<bool> input_lost{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> drift_valid{false};
  std::atomic<bool> single_clock{false};
  std::atomic<bool> capture_started{false};
};

// What the heard position is computed from (all frames).
struct HeardInputs {
  std::uint64_t locate_frame = 0;
  std::uint64_t locate_played_frames = 0;
  std::uint64_t played_frames = 0;
  std::uint64_t latency_frames = 0;
};

// Any thread: the transport position the listener hears, in saturating unsigned steps,
// wrapped into `loop` (when given, start < end and the position is at or past its end).
std::uint64_t heard_position(const HeardInputs& in, const render_share::LoopRegion* loop) noexcept;

// Any thread: the heard position from the render's applied-position records: the
// position of the record in force at the heard frame (played - latency), advanced by the
// frames since and wrapped into that record's loop.
std::uint64_t heard_position(const render_share::AppliedPositions& records, std::uint64_t played_frames,
                             std::uint64_t latency_frames) noexcept;

// Any thread (the real-time callback, or the connection thread after the anchor
// timeout): the heard position from the share's applied-position records; before the
// render applied anything (or while a record is being written) from the locate and loop
// requests, the wrap then skipped when the loop request's counter is odd or changes
// while it is read.
std::uint64_t heard_position(const render_share::RenderShare& share) noexcept;

}  // namespace tarvik_engine_host::capture
