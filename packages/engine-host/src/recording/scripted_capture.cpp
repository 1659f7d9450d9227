/*
 * Keeps one entry per track id in maps and walks it through a recording: opening stores the input,
 * starting puts an empty take beside it, pushed samples grow that take, and stopping moves it out
 * to the caller. A start needs an earlier open, and a push or stop needs a started take. Stopping
 * leaves the input open, so the track can record again without reopening, while closing drops its
 * input and take together.
 */
#include "scripted_capture.hpp"

namespace tarvik_engine_host::capture {

void ScriptedHandle::set_opened(std::uint64_t channels, std::uint32_t sample_rate) {
  const std::lock_guard guard(script_->lock);
  script_->script.channels = channels;
  script_->script.sample_rate = sample_rate;
}

std::pair<std::unique_ptr<ScriptedCapture>, ScriptedHandle> ScriptedCapture::create(
    std::shared_ptr<event_sink::EventSink> events) {
  auto script = std::make_shared<SharedScript>();
  // The constructor is private, so std::make_unique could not call it. The backend gets a copy of
  // the pointer and the handle the original, so the script lives until both are gone.
  std::unique_ptr<ScriptedCapture> backend(new ScriptedCapture(script, std::move(events)));
  return {std::move(backend), ScriptedHandle(std::move(script))};
}

void ScriptedCapture::adopt_opened(std::uint64_t channels, std::uint32_t sample_rate) {
  const std::lock_guard guard(script_->lock);
  script_->script.channels = channels;
  script_->script.sample_rate = sample_rate;
}

bool ScriptedCapture::supports_monitoring() const {
  const std::lock_guard guard(script_->lock);
  return script_->script.monitoring;
}

std::expected<CaptureOpened, CaptureFault> ScriptedCapture::open(const OpenRequest& request) {
  // Runs before the lock is taken, because adopt_opened locks the same non-recursive mutex. A
  // failed rebuild returns with the format and the track's entry unchanged; a request that names
  // no device keeps the current input.
  if (rebuild_ && request.device_id && !rebuild_->is_current_input(*request.device_id)) {
    auto rebuilt = rebuild_->rebuild_input(*request.device_id);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    adopt_opened(rebuilt->channels, rebuilt->sample_rate);
  }
  const std::lock_guard guard(script_->lock);
  Script& s = script_->script;
  s.opened.insert_or_assign(request.track_id, OpenedInput{request.device_id, request.mode});
  return CaptureOpened{s.channels, s.sample_rate};
}

void ScriptedCapture::close(std::string_view track_id) {
  const std::lock_guard guard(script_->lock);
  Script& s = script_->script;
  // Erasing through the iterator lets a string_view key work without building a std::string. A
  // take still running is discarded with its samples, and an unknown track is ignored.
  if (auto it = s.opened.find(track_id); it != s.opened.end()) s.opened.erase(it);
  if (auto it = s.takes.find(track_id); it != s.takes.end()) s.takes.erase(it);
  if (auto it = s.recording.find(track_id); it != s.recording.end()) s.recording.erase(it);
}

std::expected<StartAnchor, CaptureFault> ScriptedCapture::start(std::string_view track_id) {
  const std::lock_guard guard(script_->lock);
  Script& s = script_->script;
  const auto opened = s.opened.find(track_id);
  if (opened == s.opened.end()) {
    return std::unexpected(
        CaptureFault::refused("recording.start refused: no open input for track " + std::string(track_id)));
  }
  // Width and rate are fixed here, so a later format change reaches only takes started after it.
  // Starting a track that is already recording replaces its take with an empty one.
  const std::uint64_t width = take_width(opened->second.mode, s.channels);
  s.takes.insert_or_assign(std::string(track_id), recording_take::TakeBuffer(width, s.sample_rate));
  s.recording.emplace(track_id);
  return s.start_answer;
}

std::expected<recording_take::TakeBuffer, CaptureFault> ScriptedCapture::stop(std::string_view track_id) {
  const std::lock_guard guard(script_->lock);
  Script& s = script_->script;
  if (auto it = s.recording.find(track_id); it != s.recording.end()) s.recording.erase(it);
  auto take = s.takes.find(track_id);
  if (take == s.takes.end()) {
    return std::unexpected(CaptureFault::refused("recording.stop refused: no capture running for track " +
                                                 std::string(track_id)));
  }
  // Moved out before the erase destroys the map's element; a second stop without a new start is
  // refused.
  recording_take::TakeBuffer out = std::move(take->second);
  s.takes.erase(take);
  return out;
}

std::expected<void, CaptureFault> ScriptedCapture::push_input(std::string_view track_id,
                                                              std::span<const float> samples,
                                                              std::uint64_t channels) {
  return push_scripted(*script_, track_id, samples, channels);
}

std::expected<void, CaptureFault> push_scripted(SharedScript& script, std::string_view track_id,
                                                std::span<const float> samples, std::uint64_t channels) {
  const std::lock_guard guard(script.lock);
  const auto take = script.script.takes.find(track_id);
  if (take == script.script.takes.end()) {
    return std::unexpected(CaptureFault::refused("no capture running for track " + std::string(track_id)));
  }
  // A refusal from the take is passed on and the take stays in the map, so what it already holds
  // can still be stopped out.
  return take->second.push_interleaved(samples, channels);
}

}  // namespace tarvik_engine_host::capture
