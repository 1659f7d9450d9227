/*
 * Carries out the recording calls and posts of one connection by combining the capture backend
 * with a few maps kept here. A track is armed first and then started, which files a recording id
 * under its track. Stopping that id takes the captured buffer out of the backend and registers it
 * in the source store. Disarming a track that is still recording parks its buffer under the same
 * id, so a later stop can still collect it. Requests are checked before the backend is touched,
 * and errors come back as values with a text for the page.
 */
#include "recording.hpp"

#include <algorithm>

#include "diag.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::recording {

namespace {

constexpr std::string_view kRecordingPrefix = "[engine-host] ";

HostError fail(std::string text) { return HostError::message(std::move(text)); }

// Used both for a method name that nothing handles and for a known method on a connection that has
// no backend, so the two read alike to the page.
HostError unavailable(std::string_view method) {
  return fail("Unavailable engine method: recording." + std::string(method));
}

HostError from_fault(const capture::CaptureFault& fault) { return fault.to_host_error(); }

// Null when the arguments are not an array or the array is empty. The pointer leads into `args`,
// so it must not outlive them.
const Payload* first_arg(const Payload& args) {
  const payload::Array* list = args.as_array();
  return list != nullptr && !list->empty() ? &list->front() : nullptr;
}

// An index past the end gives null instead of reading outside the array, so an argument left out
// can be treated as absent.
const Payload* arg_at(const Payload& args, std::size_t index) {
  const payload::Array* list = args.as_array();
  return list != nullptr && index < list->size() ? &(*list)[index] : nullptr;
}

// A missing member and a member of another type both give null; callers that must tell them apart
// have to look at the member themselves.
const std::string* string_member(const Payload& value, std::string_view key) {
  const Payload* member = value.get(key);
  return member != nullptr ? member->as_string() : nullptr;
}

// The request object's track id ("arm", "start"): the first argument must be defined,
// then an object with a string "trackId".
std::expected<std::string, HostError> request_track(const Payload& args, std::string_view method,
                                                    std::string_view shape) {
  const Payload* request = first_arg(args);
  // Only a missing or undefined argument gets this message. A null, a number or an object without
  // a string "trackId" passes here and is refused below with the trackId message.
  if (request == nullptr || request->is_undefined()) {
    return std::unexpected(fail("recording." + std::string(method) + " requires a " + std::string(shape)));
  }
  const std::string* track = request->is_object() ? string_member(*request, "trackId") : nullptr;
  if (track == nullptr)
    return std::unexpected(fail("recording." + std::string(method) + " requires a trackId"));
  return *track;
}

// A post's track id: the first argument as a string.
std::expected<std::string, HostError> post_track(const Payload& args, std::string_view method) {
  const Payload* first = first_arg(args);
  const std::string* track = first != nullptr ? first->as_string() : nullptr;
  if (track == nullptr)
    return std::unexpected(fail("recording." + std::string(method) + " requires a trackId"));
  return *track;
}

std::string count_text(std::uint64_t n) { return std::to_string(n); }

// The channel count is held in 64 bits here and in 32 bits in the entry, hence the narrowing.
// Arming, monitoring and width changes all build their entries through this one helper, so they
// agree in form.
program::MonitorEntry monitor_entry(std::string_view track_id, std::uint64_t channels,
                                    capture::ChannelMode mode) {
  return program::MonitorEntry{std::string(track_id),
                               tarvik_common::saturate::narrow<std::uint32_t>(channels), mode};
}

void recording_line(const std::string& message) {
  tarvik_common::diag::write_line(kRecordingPrefix, message);
}

// Page text inside a diagnostic line (track ids) is escaped; replies keep it raw.
std::string escaped(std::string_view text) { return tarvik_common::diag::escape(text); }

}  // namespace

// The ids go in unescaped because this text is a reply to the page, not a diagnostic line.
std::string arm_take_refusal(std::string_view recording_id, std::string_view track_id) {
  return "recording.arm refused: recording " + std::string(recording_id) + " is in flight on track " +
         std::string(track_id) +
         "; moving the input device rebuilds the unit that take is being captured through \u2014 stop the "
         "recording first";
}

RecordingSurface::RecordingSurface(std::unique_ptr<capture::CaptureBackend> backend)
    : backend_(std::move(backend)) {}

RecordingSurface::~RecordingSurface() {
  // A line must never end the teardown: a failure to stop or to build it is passed over.
  for (const auto& [recording_id, track_id] : active_) {
    // The try block sits inside the loop, so a failure on one take still lets the remaining ones
    // be stopped and reported.
    try {
      std::string frames = "unknown";
      if (backend_) {
        // The count stays "unknown" when there is no backend or when the stop fails; the line is
        // written either way.
        if (auto stopped = backend_->stop(track_id)) frames = count_text(stopped->frames());
      }
      recording_line("recording " + escaped(recording_id) + " on track " + escaped(track_id) +
                     " was still recording when the connection ended; its take (" + frames +
                     " frames) is dropped, never registered");
    } catch (...) {
    }
  }
  // These takes were already stopped by disarm, so the frame count comes from the buffer held here
  // and the backend is not asked again.
  for (const auto& [recording_id, take] : flushed_) {
    try {
      recording_line("recording " + escaped(recording_id) +
                     " was flushed by \"disarm\" and never stopped when the connection ended; its take (" +
                     count_text(take.frames()) + " frames) is dropped, never registered");
    } catch (...) {
    }
  }
}

std::optional<ActiveTake> RecordingSurface::active_take() const {
  // std::string orders its bytes as unsigned char: a byte-wise comparison.
  if (active_.empty()) return std::nullopt;
  // The map is sorted by recording id, so its first entry is the smallest and no search is needed.
  const auto& [recording_id, track_id] = *active_.begin();
  return ActiveTake{recording_id, track_id};
}

bool RecordingSurface::monitored(std::string_view track_id) const {
  const program::MonitorSet& entries = monitors_.set.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const program::MonitorEntry& e) { return e.track_id == track_id; });
}

// The map is keyed by recording id, so finding a track means scanning the values. Start and arm
// both rely on this to keep a track to one recording at a time.
bool RecordingSurface::recording_track(std::string_view track_id) const {
  return std::any_of(active_.begin(), active_.end(),
                     [&](const auto& entry) { return entry.second == track_id; });
}

// The version moves only when the set reports a change; an insert that reports none leaves it as
// it was. Changing the set without going through this pair of methods would leave readers of the
// version with an outdated program.
void RecordingSurface::monitor_insert(program::MonitorEntry entry) {
  if (monitors_.set.insert(std::move(entry))) ++monitors_.version;
}

void RecordingSurface::monitor_remove(std::string_view track_id) {
  if (monitors_.set.remove(track_id)) ++monitors_.version;
}

void reconcile_opened_width(RecordingSurface& surface, std::string_view track_id, std::uint64_t channels) {
  for (auto& [id, armed] : surface.armed_) {
    // The track that has just opened is skipped because arm stores its count itself. With tracks A
    // and B armed at 1 channel and C opening at 2, A and B are raised to 2 and C is left alone.
    if (id == track_id || armed.channels == channels) continue;
    armed.channels = channels;
    // The entry carries its own copy of the channel count, so a monitored track needs a fresh
    // entry or its monitoring would keep the old width.
    if (surface.monitored(id)) surface.monitor_insert(monitor_entry(id, channels, armed.mode));
  }
}

void RecordingSurface::adopt_capture_opened(std::uint64_t channels, std::uint32_t sample_rate,
                                            const std::optional<std::string>& input_device) {
  if (backend_) backend_->adopt_opened(channels, sample_rate);
  // The input check of a later arm compares against the device really in use.
  if (input_device && input_device_) input_device_ = input_device;
  // No track is excluded: an empty id names no armed track.
  reconcile_opened_width(*this, std::string_view(), channels);
}

// The numbered checks run in a fixed order and the first that fails decides the error text.
// Nothing is changed up to and including step 7, so a refusal there leaves an already armed track
// exactly as it was.
std::expected<Payload, HostError> RecordingSurface::arm(const Payload& args) {
  auto track = request_track(args, "arm", "RecordingArmRequest");
  if (!track) return std::unexpected(std::move(track.error()));
  const std::string& track_id = *track;
  const Payload& request = *first_arg(args);

  // 1. The input.
  const Payload* input = request.get("input");
  // null and undefined are how a page leaves an optional member out.
  if (input == nullptr || input->is_null() || input->is_undefined())
    return std::unexpected(fail("recording.arm requires RecordingInput"));
  // A present input that is not an object has no "kind" either.
  const std::string* kind = input->is_object() ? string_member(*input, "kind") : nullptr;
  // Built once because a missing kind and an unknown kind get the same answer, while 'tab' has its
  // own.
  const HostError kind_needed = fail("recording.arm requires RecordingInput.kind 'device' or 'tab'");
  if (kind == nullptr) return std::unexpected(kind_needed);
  if (*kind == "tab") {
    return std::unexpected(
        fail("recording.arm refused: this engine captures no tab audio (RecordingInput.kind: 'tab')"));
  }
  if (*kind != "device") return std::unexpected(kind_needed);
  // A "deviceId" that is absent or not a string leaves this empty, which means that no particular
  // device was asked for.
  std::optional<std::string> device_id;
  if (const std::string* named = string_member(*input, "deviceId")) device_id = *named;

  // 2. The channel mode.
  const std::string* mode_text = string_member(request, "channelMode");
  const std::optional<capture::ChannelMode> mode =
      mode_text != nullptr ? capture::parse_channel_mode(*mode_text) : std::nullopt;
  // A missing mode, a mode that is not a string and a mode the parser does not know all end here;
  // there is no default.
  if (!mode)
    return std::unexpected(fail("recording.arm requires channelMode 'stereo', 'input1' or 'input2'"));

  // 3. Monitoring needs a duplex path.
  const Payload* monitoring_arg = request.get("monitoring");
  const bool monitoring =
      monitoring_arg != nullptr && monitoring_arg->as_bool() != nullptr && *monitoring_arg->as_bool();
  // Without this check the track could be armed as monitored on a backend that cannot play its
  // input back. Only a boolean true asks for monitoring, so a value such as 1 or "true" passes as
  // off.
  if (monitoring && (!backend_ || !backend_->supports_monitoring())) {
    return std::unexpected(fail(
        "recording.arm refused: this engine has no duplex monitoring path; arm with monitoring false and use "
        "the interface's own direct/hardware monitoring"));
  }

  // 4. No input move while a take is in flight.
  const bool moves = device_id ? device_id != input_device_ : input_device_.has_value();
  // Leaving the device out also counts as a move when one was named before. With "A" in use, a
  // request for "A" is no move, while "B" or no device is; with none in use, a request without a
  // device is no move either.
  if (moves) {
    if (const std::optional<ActiveTake> active = active_take()) {
      return std::unexpected(fail(arm_take_refusal(active->recording_id, active->track_id)));
    }
  }

  // 5. The backend.
  if (!backend_) return std::unexpected(unavailable("arm"));
  const bool input_change = backend_->supports_input_change();

  // 6.
  if (recording_track(track_id)) return std::unexpected(fail("Track already recording: " + track_id));

  // 7. One input device per connection unless the backend can move it.
  if (!input_change) {
    // The track being armed is left out, so a connection with a single armed track can change its
    // device by arming that track again.
    const bool other_armed =
        std::any_of(armed_.begin(), armed_.end(), [&](const auto& entry) { return entry.first != track_id; });
    if (other_armed && device_id != input_device_) {
      return std::unexpected(fail(
          "recording.arm refused: this engine opens one input device per connection and is already capturing "
          "from a different device; disarm every track first"));
    }
  }

  // 8. Re-arm: the track is closed first.
  if (auto armed = armed_.find(track_id); armed != armed_.end()) {
    // From here on the track is neither armed nor monitored, so if the open below fails it stays
    // that way and has to be armed again.
    armed_.erase(armed);
    monitor_remove(track_id);
    backend_->close(track_id);
  }

  // 9. Open.
  auto opened = backend_->open(capture::OpenRequest{track_id, device_id, *mode});
  // The error is returned before the shared width and the current input device are updated, so a
  // failed open alters neither.
  if (!opened) return std::unexpected(from_fault(opened.error()));
  const std::uint64_t channels = opened->channels;

  // 10.
  reconcile_opened_width(*this, track_id, channels);
  input_device_ = device_id;

  // 11. A narrow input.
  if (channels < 2) {
    // Stereo on a one-channel input is accepted with a diagnostic line, whereas 'input2' is
    // refused because there is no second channel to take. 'input1' needs neither.
    if (*mode == capture::ChannelMode::Stereo) {
      recording_line("recording.arm: track " + escaped(track_id) +
                     " asked for stereo capture and the input opened " + count_text(channels) +
                     " channel(s); the take will be mono");
    } else if (*mode == capture::ChannelMode::Input2) {
      // The open has already succeeded, and the track is not yet in the armed map, so no later
      // disarm would close it; it has to be closed here.
      backend_->close(track_id);
      return std::unexpected(
          fail("recording.arm refused: channelMode 'input2' needs an input with at least two channels"));
    }
  }

  // 12.
  armed_.insert_or_assign(track_id, ArmedTrack{channels, *mode});
  // The entry is built from the width that was really opened, not from the requested mode. The
  // other branch makes sure that arming without monitoring leaves no entry for the track.
  if (monitoring) {
    monitor_insert(monitor_entry(track_id, channels, *mode));
  } else {
    monitor_remove(track_id);
  }
  return Payload(payload::Undefined{});
}

std::expected<Payload, HostError> RecordingSurface::start(const Payload& args) {
  auto track = request_track(args, "start", "RecordingRequest");
  if (!track) return std::unexpected(std::move(track.error()));
  const std::string& track_id = *track;
  // Being armed is checked before the backend, so a track that was never armed gets that message
  // even on a connection without one.
  if (!armed_.contains(track_id)) return std::unexpected(fail("Track not armed: " + track_id));
  if (recording_track(track_id)) return std::unexpected(fail("Track already recording: " + track_id));
  if (!backend_) return std::unexpected(unavailable("start"));

  auto anchor = backend_->start(track_id);
  if (!anchor) return std::unexpected(from_fault(anchor.error()));

  // Counted only after the backend has started, so a failed start uses up no number and the first
  // successful one is "rec-1".
  ++recording_counter_;
  std::string id = "rec-" + count_text(recording_counter_);
  // The id is copied into the map because the original is moved into the reply further down.
  active_.insert_or_assign(id, track_id);
  if (!anchor->anchored) {
    recording_line(
        "recording.start: track " + escaped(track_id) +
        " anchored from the control thread; the capture callback did not publish within the anchor "
        "timeout");
  }
  // A reported rate of 0 is raised to 1 so that the divisions below stay finite. At 48000, a
  // position of 96000 frames becomes 2.0 seconds and a latency of 480 frames becomes 0.01.
  const double rate = static_cast<double>(std::max<std::uint32_t>(anchor->sample_rate, 1));
  return Payload::object({{"id", std::move(id)},
                          {"anchorPositionSeconds", static_cast<double>(anchor->position_frames) / rate},
                          {"outputLatencySeconds", static_cast<double>(anchor->latency_frames) / rate},
                          {"outputLatencySource", "outputLatency"}});
}

// An id is good for one stop: it is removed from whichever map holds it, so a second stop with the
// same id is answered with "Unknown recording".
std::expected<Payload, HostError> RecordingSurface::stop(sources::SourceStore& store, const Payload& args) {
  const Payload* first = first_arg(args);
  const std::string* id = first != nullptr ? first->as_string() : nullptr;
  if (id == nullptr) return std::unexpected(fail("recording.stop requires a RecordingId"));

  std::optional<recording_take::TakeBuffer> take;
  // Takes parked by disarm are looked up first; they are already out of the backend, so this path
  // works without asking it anything.
  if (auto flushed = flushed_.find(*id); flushed != flushed_.end()) {
    take.emplace(std::move(flushed->second));
    flushed_.erase(flushed);
  } else {
    auto active = active_.find(*id);
    if (active == active_.end()) return std::unexpected(fail("Unknown recording: " + *id));
    // The recording ends here, whatever the backend answers.
    const std::string track_id = std::move(active->second);
    // The track id was moved out beforehand because erasing destroys the entry that held it.
    active_.erase(active);
    if (!backend_) return std::unexpected(unavailable("stop"));
    auto stopped = backend_->stop(track_id);
    if (!stopped) return std::unexpected(from_fault(stopped.error()));
    take.emplace(std::move(*stopped));
  }

  // The counter starts at 0 on every connection, so ids a page registered earlier (its
  // own takes brought back after a reconnect) are passed over.
  std::string source_id;
  do {
    // Numbers are tried upwards until the store has no such id: with "take-1" and "take-2"
    // present, a fresh counter ends on "take-3". A number once tried is not used again, even when
    // registering fails.
    ++take_counter_;
    source_id = "take-" + count_text(take_counter_);
  } while (store.find(source_id) != nullptr);
  // Both figures are read before the buffer is moved into the registration, after which it must
  // not be asked for them.
  const std::uint64_t gaps = take->gap_count();
  const std::uint64_t gap_frames = take->gap_frames();
  auto registered = recording_take::register_take(store, source_id, std::move(*take));
  // The line names the source that holds the silence, so it is written only when that source
  // really exists.
  if (registered && gaps > 0) {
    recording_line("recording " + escaped(*id) + ": " + count_text(gap_frames) + " frame(s) of input in " +
                   count_text(gaps) + " gap(s) were dropped by a full capture ring and are silence in " + source_id);
  }
  return registered;
}

std::expected<Events, HostError> RecordingSurface::disarm(const Payload& args) {
  auto track = post_track(args, "disarm");
  if (!track) return std::unexpected(std::move(track.error()));
  const std::string& track_id = *track;

  // Done before the armed check, so disarming a track that is not armed still clears its
  // monitoring; it then returns no events and no error.
  monitor_remove(track_id);
  const auto armed = armed_.find(track_id);
  if (armed == armed_.end()) return Events{};
  armed_.erase(armed);

  if (!backend_) return std::unexpected(unavailable("disarm"));
  // Erasing the current entry would invalidate the iterator, so the loop continues from the one
  // erase returns.
  for (auto it = active_.begin(); it != active_.end();) {
    if (it->second != track_id) {
      ++it;
      continue;
    }
    // Copied before the erase, because the key is needed afterwards to park the take under the
    // same id.
    std::string recording_id = it->first;
    it = active_.erase(it);
    auto stopped = backend_->stop(track_id);
    if (stopped) {
      // A later stop with this id finds the take here and registers it as usual. If the backend
      // stop failed instead, the id is in neither map and that stop is answered with "Unknown
      // recording".
      flushed_.insert_or_assign(std::move(recording_id), std::move(*stopped));
    } else {
      recording_line("recording.disarm: track " + escaped(track_id) +
                     " was recording and its take could not be flushed: " +
                     tarvik_common::diag::escape(stopped.error().display()));
    }
  }
  // The track is closed only after its recording has been stopped, since the buffer is fetched
  // from the backend by track.
  backend_->close(track_id);
  // With no track left armed there is no input in use, so the next arm is compared against no
  // device.
  if (armed_.empty()) input_device_.reset();

  Events events;
  // One frame of zeros for the track, so whoever draws its meter is brought back to silence once
  // its input is closed.
  events.push_back(input_meters_event({MeterFrame{track_id, 0.0F, 0.0F, 0.0F, 0.0F}}));
  return events;
}

std::expected<Events, HostError> RecordingSurface::set_input_monitoring(const Payload& args) {
  auto track = post_track(args, "setInputMonitoring");
  if (!track) return std::unexpected(std::move(track.error()));
  const std::string& track_id = *track;
  const Payload* on = arg_at(args, 1);
  // Anything other than a boolean true as the second argument, a missing one included, turns
  // monitoring off, and that needs no backend.
  if (on != nullptr && on->as_bool() != nullptr && *on->as_bool()) {
    if (!backend_ || !backend_->supports_monitoring()) {
      return std::unexpected(
          fail("recording.setInputMonitoring refused: this engine has no duplex monitoring path; use the "
               "interface's own direct/hardware monitoring"));
    }
    // A track that is not armed has no known width or mode, so nothing is inserted; the post still
    // succeeds.
    if (auto armed = armed_.find(track_id); armed != armed_.end()) {
      monitor_insert(monitor_entry(track_id, armed->second.channels, armed->second.mode));
    }
  } else {
    monitor_remove(track_id);
  }
  return Events{};
}

std::expected<void, HostError> RecordingSurface::push_recording_input(
    std::string_view recording_id, const std::vector<payload::F32Array>& channels) {
  const auto active = active_.find(recording_id);
  if (active == active_.end())
    return std::unexpected(fail("Unknown recording: " + std::string(recording_id)));
  // Checked before the lengths are compared because the frame count is taken from the first
  // channel, which must exist and hold samples.
  const bool any_empty =
      std::any_of(channels.begin(), channels.end(), [](const payload::F32Array& c) { return c.empty(); });
  if (channels.empty() || any_empty) {
    return std::unexpected(fail("recordingInput requires one or more non-empty channels"));
  }
  const std::size_t frames = channels.front().size();
  const bool ragged = std::any_of(channels.begin(), channels.end(),
                                  [&](const payload::F32Array& c) { return c.size() != frames; });
  if (ragged) return std::unexpected(fail("recordingInput channels must have equal lengths"));

  const std::size_t count = channels.size();
  std::vector<float> interleaved(frames * count);
  for (std::size_t k = 0; k < count; ++k) {
    const payload::F32Array& plane = channels[k];
    // Sample i of channel k lands at i * count + k: with two channels, frame 3 of channel 1 goes
    // to index 7.
    for (std::size_t i = 0; i < frames; ++i) interleaved[i * count + k] = plane[i];
  }
  if (!backend_) return std::unexpected(unavailable("input"));
  // The backend knows captures by track, so the recording id is translated through the map before
  // the samples are handed over.
  auto pushed = backend_->push_input(active->second, interleaved, count);
  if (!pushed) return std::unexpected(from_fault(pushed.error()));
  return {};
}

// Names are compared exactly, and an unknown one is answered with an error that repeats it.
std::expected<Payload, HostError> handle_request(RecordingSurface& surface, sources::SourceStore& store,
                                                 std::string_view method, const Payload& args) {
  if (method == "arm") return surface.arm(args);
  if (method == "start") return surface.start(args);
  if (method == "stop") return surface.stop(store, args);
  return std::unexpected(unavailable(method));
}

// Kept apart from the requests because posts answer with events instead of a reply; a request name
// sent here is reported as unavailable.
std::expected<Events, HostError> handle_post(RecordingSurface& surface, std::string_view method,
                                             const Payload& args) {
  if (method == "disarm") return surface.disarm(args);
  if (method == "setInputMonitoring") return surface.set_input_monitoring(args);
  return std::unexpected(unavailable(method));
}

}  // namespace tarvik_engine_host::recording
