// The "recording" surface of a connection: arming tracks, starting and stopping takes,
// input monitoring, and test input for the scripted capture. It owns the connection's
// capture backend (optional) and the set of monitored tracks. Everything here runs on
// the connection thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "host_error.hpp"
#include "monitor.hpp"
#include "payload.hpp"
#include "recording_events.hpp"
#include "recording_take.hpp"
#include "sources.hpp"
#include "transport_clock.hpp"

namespace tarvik_engine_host::recording {

using payload::Payload;
using transport_clock::Events;
using transport_clock::HostError;

// The monitored tracks and a version that grows with every change of the set, so the
// connection knows when to derive a new render program.
struct Monitors {
  monitor::MonitorSet set;
  std::uint64_t version = 0;
};

// An armed track: the input's channel count as it opened, and the channel mode.
struct ArmedTrack {
  std::uint64_t channels = 0;
  capture::ChannelMode mode = capture::ChannelMode::Stereo;
  bool operator==(const ArmedTrack&) const = default;
};

// The recording in flight with the byte-wise smallest recording id.
struct ActiveTake {
  std::string recording_id;
  std::string track_id;
  bool operator==(const ActiveTake&) const = default;
};

class RecordingSurface {
 public:
  // Connection thread, at connection set-up: nothing armed, nothing monitored (version
  // 0), no input device, both counters at 0.
  explicit RecordingSurface(std::unique_ptr<capture::CaptureBackend> backend);
  // Connection thread, at the connection's end: one line per take that was never
  // stopped (recording, or flushed by "disarm"), which goes with the connection.
  ~RecordingSurface();
  RecordingSurface(RecordingSurface&&) = delete;
  RecordingSurface& operator=(RecordingSurface&&) = delete;

  capture::CaptureBackend* backend() const noexcept { return backend_.get(); }
  const Monitors& monitors() const noexcept { return monitors_; }
  std::uint64_t monitor_version() const noexcept { return monitors_.version; }
  const std::optional<std::string>& input_device() const noexcept { return input_device_; }
  const std::map<std::string, ArmedTrack, std::less<>>& armed() const noexcept { return armed_; }
  std::size_t flushed_takes() const noexcept { return flushed_.size(); }

  // Connection thread: the active recording whose id is smallest byte by byte ("rec-10"
  // comes before "rec-2"), or none.
  std::optional<ActiveTake> active_take() const;

  // Connection thread: the input was reopened with this format (an output move rebuilt
  // the duplex unit): the backend adopts it, and every armed track takes the new
  // channel count, its monitor entry re-inserted when it is monitored.
  // `input_device`: the device the unit captures from when the move replaced a missing
  // pinned input; a surface that names its input takes it as the input it now has.
  void adopt_capture_opened(std::uint64_t channels, std::uint32_t sample_rate,
                            const std::optional<std::string>& input_device = std::nullopt);

  // Connection thread: test input for an active recording: planar channels, all of one
  // non-zero length, interleaved and handed to the backend.
  std::expected<void, HostError> push_recording_input(std::string_view recording_id,
                                                      const std::vector<payload::F32Array>& channels);

 private:
  friend std::expected<Payload, HostError> handle_request(RecordingSurface&, sources::SourceStore&,
                                                          std::string_view, const Payload&);
  friend std::expected<Events, HostError> handle_post(RecordingSurface&, std::string_view, const Payload&);
  friend void reconcile_opened_width(RecordingSurface&, std::string_view, std::uint64_t);

  std::expected<Payload, HostError> arm(const Payload& args);
  std::expected<Payload, HostError> start(const Payload& args);
  std::expected<Payload, HostError> stop(sources::SourceStore& store, const Payload& args);
  std::expected<Events, HostError> disarm(const Payload& args);
  std::expected<Events, HostError> set_input_monitoring(const Payload& args);

  // The monitor set changes; the version follows.
  void monitor_insert(program::MonitorEntry entry);
  void monitor_remove(std::string_view track_id);
  bool monitored(std::string_view track_id) const;
  bool recording_track(std::string_view track_id) const;

  Monitors monitors_;
  std::optional<std::string> input_device_;
  std::map<std::string, ArmedTrack, std::less<>> armed_;
  std::map<std::string, std::string, std::less<>> active_;  // recording id -> track id
  std::map<std::string, recording_take::TakeBuffer, std::less<>> flushed_;
  std::unique_ptr<capture::CaptureBackend> backend_;
  std::uint64_t recording_counter_ = 0;
  std::uint64_t take_counter_ = 0;
};

// Connection thread: the calls "arm", "start" and "stop"; the reply or the error.
std::expected<Payload, HostError> handle_request(RecordingSurface& surface, sources::SourceStore& store,
                                                 std::string_view method, const Payload& args);

// Connection thread: the posts "disarm" and "setInputMonitoring"; their events or the
// error.
std::expected<Events, HostError> handle_post(RecordingSurface& surface, std::string_view method,
                                             const Payload& args);

// Connection thread: after `track_id` opened the shared input with `channels` channels,
// every other armed track whose count differs takes it (and its monitor entry, when
// monitored, is re-inserted with it).
void reconcile_opened_width(RecordingSurface& surface, std::string_view track_id, std::uint64_t channels);

// Any thread: why an input move is refused while `recording_id` records on `track_id`.
std::string arm_take_refusal(std::string_view recording_id, std::string_view track_id);

}  // namespace tarvik_engine_host::recording
