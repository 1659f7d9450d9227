// The scripted capture backend of the recording contract host: it opens no device and
// answers the capture backend interface from a small shared script. Its takes hold only
// the test input that the page injects over the control stream; it never produces
// meters or peaks. Everything runs on the connection thread; the script sits behind
// one mutex shared by the backend and its test handle.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "capture.hpp"
#include "event_sink.hpp"
#include "recording_take.hpp"

namespace tarvik_engine_host::capture {

// What `open` recorded for a track: the named device (none: the default) and the mode.
struct OpenedInput {
  std::optional<std::string> device_id;
  ChannelMode mode = ChannelMode::Stereo;
  bool operator==(const OpenedInput&) const = default;
};

// The scripted backend's state.
struct Script {
  // Returned by every successful `start`.
  StartAnchor start_answer{0, 0, 48'000, true};
  std::map<std::string, OpenedInput, std::less<>> opened;
  std::map<std::string, recording_take::TakeBuffer, std::less<>> takes;
  std::set<std::string, std::less<>> recording;
  // The format `open` reports.
  std::uint64_t channels = 2;
  std::uint32_t sample_rate = 48'000;
  bool monitoring = false;
};

// The script and its lock, shared by the backend and the handle.
struct SharedScript {
  std::mutex lock;
  Script script;
};

// The test side of a scripted backend.
class ScriptedHandle {
 public:
  explicit ScriptedHandle(std::shared_ptr<SharedScript> script) : script_(std::move(script)) {}
  // Connection thread: the format the backend reports as its opened input.
  void set_opened(std::uint64_t channels, std::uint32_t sample_rate);
  // Any thread: `f(script)` under the script's lock.
  template <class F>
  decltype(auto) inspect(F&& f) const {
    const std::lock_guard guard(script_->lock);
    return std::forward<F>(f)(static_cast<const Script&>(script_->script));
  }

 private:
  std::shared_ptr<SharedScript> script_;
};

class ScriptedCapture final : public CaptureBackend {
 public:
  // Connection thread: the backend over the connection's outgoing queue (kept for the
  // backend's life; the scripted backend publishes nothing) and its handle.
  static std::pair<std::unique_ptr<ScriptedCapture>, ScriptedHandle> create(
      std::shared_ptr<event_sink::EventSink> events);

  void adopt_opened(std::uint64_t channels, std::uint32_t sample_rate) override;
  bool supports_test_control() const override { return true; }
  bool supports_device_selection() const override { return true; }
  bool supports_monitoring() const override;
  bool supports_input_change() const override { return rebuild_ != nullptr; }
  std::expected<CaptureOpened, CaptureFault> open(const OpenRequest& request) override;
  void close(std::string_view track_id) override;
  std::expected<StartAnchor, CaptureFault> start(std::string_view track_id) override;
  std::expected<recording_take::TakeBuffer, CaptureFault> stop(std::string_view track_id) override;
  std::expected<void, CaptureFault> push_input(std::string_view track_id, std::span<const float> samples,
                                               std::uint64_t channels) override;

  // Connection thread: moves the input through `rebuild` when a track names another
  // device (none by default).
  void set_input_rebuild(std::unique_ptr<InputRebuild> rebuild) { rebuild_ = std::move(rebuild); }

 private:
  ScriptedCapture(std::shared_ptr<SharedScript> script, std::shared_ptr<event_sink::EventSink> events)
      : script_(std::move(script)), events_(std::move(events)) {}

  std::shared_ptr<SharedScript> script_;
  std::unique_ptr<InputRebuild> rebuild_;
  std::shared_ptr<event_sink::EventSink> events_;
};

// Connection thread: the body of `push_input`: appends interleaved samples of `channels`
// channels to the track's take, or "no capture running for track {}" when it has none.
std::expected<void, CaptureFault> push_scripted(SharedScript& script, std::string_view track_id,
                                                std::span<const float> samples, std::uint64_t channels);

}  // namespace tarvik_engine_host::capture
