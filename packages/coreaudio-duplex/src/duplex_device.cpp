/*
 * Holds the device a duplex unit runs on and settles what that device grants: buffer size, rate,
 * channels and latency. A private aggregate is created from two device UIDs, polled until both
 * show up in its composition, and can then be handed to a DuplexDevice, which takes over the duty
 * to destroy it. That duty sits in one flag or marker that every move clears in the source, so one
 * object at a time carries it. Property reads separate a vanished device, which is an error, from
 * a value that is merely unusable.
 */
#include "duplex_device.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "device_props.hpp"
#include "saturate.hpp"

namespace tarvik_coreaudio_duplex {
namespace {

// A std::string can carry a NUL in its middle, which would cut the text short wherever it is read
// as a C string.
bool field_ok(const std::string& s) { return !s.empty() && s.find('\0') == std::string::npos; }

// A known zero prints as "0 frames"; only an absent value is "unavailable".
std::string frames_or_unavailable(const std::optional<std::uint32_t>& v) {
  return v ? std::to_string(*v) + " frames" : "unavailable";
}

}  // namespace

// The fields are checked before the HAL is asked for anything, so a bad spec leaves nothing to
// clean up.
std::expected<AggregateDevice, AggregateError> AggregateDevice::create(const AggregateSpec& spec) {
  if (!field_ok(spec.uid) || !field_ok(spec.name) || !field_ok(spec.output_uid) ||
      !field_ok(spec.input_uid)) {
    return std::unexpected(AggregateError::invalid_spec("fields must be non-empty and NUL-free"));
  }
  if (spec.output_uid == spec.input_uid) {
    return std::unexpected(AggregateError::invalid_spec("input and output UIDs must differ"));
  }
  auto id = hal::create(spec);
  if (!id) return std::unexpected(id.error());
  AggregateDevice device(*id);
  // The constructor starts out as destroyed, so the object takes on the duty to destroy only here,
  // once a real id exists. Returning it moves the duty out, and the local's destructor then does
  // nothing.
  device.destroyed_ = false;
  return device;
}

AggregateDevice::AggregateDevice(AggregateDevice&& o) noexcept
    : id_(o.id_), destroyed_(std::exchange(o.destroyed_, true)) {}

// The aggregate held so far is destroyed before the new id overwrites it; afterwards nothing would
// know its id.
AggregateDevice& AggregateDevice::operator=(AggregateDevice&& o) noexcept {
  if (this != &o) {
    destroy();
    id_ = o.id_;
    destroyed_ = std::exchange(o.destroyed_, true);
  }
  return *this;
}

AggregateDevice::~AggregateDevice() { destroy(); }

void AggregateDevice::destroy() {
  if (destroyed_) return;
  // Set before the call, and the status is ignored: a refused destruction is not tried again.
  destroyed_ = true;
  (void)AudioHardwareDestroyAggregateDevice(id_);
}

std::expected<std::vector<hal::SubDevice>, AggregateError> AggregateDevice::composition_subdevices() const {
  return hal::composition_subdevices(id_);
}

std::optional<std::uint32_t> LatencyTerms::total() const {
  if (!device || !safety_offset || !stream || !buffer) return std::nullopt;
  // The first term is widened, so the whole sum runs in 64 bits, where four 32-bit values cannot
  // overflow. Terms of 100, 20, 50 and 512 give 682; a sum beyond 32 bits is held at the largest
  // value.
  const std::uint64_t sum = std::uint64_t{*device} + *safety_offset + *stream + *buffer;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::string LatencyTerms::display() const {
  return "device " + frames_or_unavailable(device) + ", safety offset " +
         frames_or_unavailable(safety_offset) + ", stream " + frames_or_unavailable(stream) + ", buffer " +
         frames_or_unavailable(buffer) + ", total " + frames_or_unavailable(total());
}

std::string LatencyTerms::sentence(double sample_rate) const {
  const auto t = total();
  if (!t) return "output latency unavailable: the device withheld a term";
  // Keeps a zero or negative rate from dividing by zero or turning the time negative. 682 frames
  // at 48000 Hz print as "682 frames (14.2 ms)".
  const double rate = std::max(sample_rate, 1.0);
  // Ample: with the rate at least 1, the longest result is 4294967295000.0, 15 characters.
  char ms[64];
  std::snprintf(ms, sizeof ms, "%.1f", static_cast<double>(*t) * 1000.0 / rate);
  return "output latency " + std::to_string(*t) + " frames (" + ms + " ms)";
}

DuplexDevice DuplexDevice::plain(AudioObjectID id) { return DuplexDevice(id, Marker::Plain); }

// Taken by value, so the caller has to move its aggregate in. One that was already destroyed is
// marked as such and is not destroyed again on drop.
DuplexDevice DuplexDevice::owned(AggregateDevice aggregate) {
  const bool live = !aggregate.destroyed_;
  aggregate.destroyed_ = true;  // ownership moves here; the aggregate object no longer destroys
  return DuplexDevice(aggregate.id_, live ? Marker::OwnedLive : Marker::OwnedDestroyed);
}

// The source keeps its id but becomes Plain, so dropping it leaves the device alone.
DuplexDevice::DuplexDevice(DuplexDevice&& o) noexcept
    : id_(o.id_), marker_(std::exchange(o.marker_, Marker::Plain)) {}

DuplexDevice& DuplexDevice::operator=(DuplexDevice&& o) noexcept {
  if (this != &o) {
    drop();
    id_ = o.id_;
    marker_ = std::exchange(o.marker_, Marker::Plain);
  }
  return *this;
}

DuplexDevice::~DuplexDevice() { drop(); }

// Does nothing for a plain device or one already destroyed. Whatever uses an owned device must be
// finished before this runs, as a stream's teardown ensures by resetting its device last.
void DuplexDevice::drop() {
  if (marker_ != Marker::OwnedLive) return;
  marker_ = Marker::OwnedDestroyed;
  (void)AudioHardwareDestroyAggregateDevice(id_);
}

// Three outcomes: an error when the device vanished, an empty optional when the rate could not be
// read or makes no sense, otherwise the rate. Callers must test both layers.
std::expected<std::optional<double>, AggregateError> DuplexDevice::nominal_sample_rate() const {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate,
                                           kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  Float64 rate = 0;
  UInt32 size = sizeof rate;
  const OSStatus status = AudioObjectGetPropertyData(id_, &address, 0, nullptr, &size, &rate);
  if (is_vanished(status))
    return std::unexpected(AggregateError::core_audio("read nominal sample rate", status));
  if (status != noErr || size != sizeof rate || !std::isfinite(rate) || !(rate > 0)) return std::nullopt;
  return rate;
}

std::expected<std::optional<std::uint32_t>, AggregateError> DuplexDevice::output_channel_count() const {
  return device_props::output_channel_count(id_);
}

std::expected<std::optional<std::uint32_t>, AggregateError> DuplexDevice::input_channel_count() const {
  return device_props::input_channel_count(id_);
}

std::expected<LatencyTerms, AggregateError> DuplexDevice::output_latency() const {
  return duplex_device::output_latency(id_);
}

namespace duplex_device {

// An error in any of the four reads discards the terms already gathered.
std::expected<LatencyTerms, AggregateError> output_latency(AudioObjectID id) {
  LatencyTerms t;
  const AudioObjectPropertyAddress latency{kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMain};
  auto device = device_props::read_u32(id, latency, "read device latency");
  if (!device) return std::unexpected(device.error());
  t.device = *device;
  const AudioObjectPropertyAddress safety{kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput,
                                          kAudioObjectPropertyElementMain};
  auto safety_offset = device_props::read_u32(id, safety, "read safety offset");
  if (!safety_offset) return std::unexpected(safety_offset.error());
  t.safety_offset = *safety_offset;
  auto stream = device_props::first_output_stream_latency(id);
  if (!stream) return std::unexpected(stream.error());
  t.stream = *stream;
  // Unlike the device latency and safety offset, this is read in the global scope. It is the size
  // in force now, so the total can change after request_buffer_frames.
  const AudioObjectPropertyAddress frames{kAudioDevicePropertyBufferFrameSize,
                                          kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  auto buffer = device_props::read_u32(id, frames, "read buffer frame size");
  if (!buffer) return std::unexpected(buffer.error());
  t.buffer = *buffer;
  return t;
}

// The range is only a help: if it cannot be read, or is reversed or NaN, the wish is set unclamped
// and the device decides. Only a vanished device ends the call at that point.
std::expected<std::uint32_t, AggregateError> request_buffer_frames(AudioObjectID id, std::uint32_t wish) {
  using tarvik_common::saturate::to_int;
  const AudioObjectPropertyAddress range_address{kAudioDevicePropertyBufferFrameSizeRange,
                                                 kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
  AudioValueRange range{};
  UInt32 size = sizeof range;
  OSStatus status = AudioObjectGetPropertyData(id, &range_address, 0, nullptr, &size, &range);
  if (is_vanished(status)) {
    return std::unexpected(AggregateError::core_audio("read buffer frame size range", status));
  }
  std::uint32_t frames = wish;
  if (status == noErr && size == sizeof range && range.mMinimum <= range.mMaximum) {
    // Rounds inward so that the whole number stays inside the range: 14.5 to 512.9 becomes 15 to
    // 512, so a wish of 8 turns into 15 and 1024 into 512.
    const auto lo = to_int<std::uint32_t>(std::ceil(range.mMinimum));
    const auto hi = to_int<std::uint32_t>(std::floor(range.mMaximum));
    // A range with no whole number in it crosses over, as 64.2 to 64.8 gives 65 and 64, and
    // std::clamp is undefined when the low bound exceeds the high one.
    if (hi >= lo) frames = std::clamp(wish, lo, hi);
  }
  const AudioObjectPropertyAddress frames_address{
      kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  status = AudioObjectSetPropertyData(id, &frames_address, 0, nullptr, sizeof frames, &frames);
  if (status != noErr) return std::unexpected(AggregateError::core_audio("set buffer frame size", status));
  // The set may succeed with another size than asked for, so the answer is what the device reports
  // afterwards. Callers must size their buffers by it and not by the wish.
  std::uint32_t granted = 0;
  // The size is both input and output, and the range read above has overwritten it.
  size = sizeof granted;
  status = AudioObjectGetPropertyData(id, &frames_address, 0, nullptr, &size, &granted);
  if (is_vanished(status))
    return std::unexpected(AggregateError::core_audio("read buffer frame size", status));
  if (status != noErr || size != sizeof granted) {
    return std::unexpected(AggregateError::readback("buffer frame size did not read back after the set"));
  }
  return granted;
}

std::string next_aggregate_uid() {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: the atomic add alone gives each caller a different number, and no
  // other data depends on it. The pid keeps processes running at the same time apart.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return std::string(kAggregateUidPrefix) + std::to_string(::getpid()) + "." + std::to_string(n);
}

std::expected<AggregateDevice, PrepareRefusal> prepare_aggregate(const std::string& output_uid,
                                                                 const std::string& input_uid) {
  AggregateSpec spec{next_aggregate_uid(), std::string(kAggregateName), output_uid, input_uid};
  auto aggregate = AggregateDevice::create(spec);
  if (!aggregate) return std::unexpected(PrepareRefusal{aggregate.error().text()});
  // Pauses end on a fixed grid, so the reads themselves do not stretch the 2 s.
  const auto start = std::chrono::steady_clock::now();
  // The first read happens at once and attempt n falls no earlier than n x 50 ms after the start,
  // so the last read comes at about 1.95 s and is followed by one more pause. A slow read shortens
  // the next pause, as sleeping until a past moment returns immediately.
  for (int attempt = 0; attempt < kCompositionAttempts; ++attempt) {
    auto subs = aggregate->composition_subdevices();
    // A failed read counts as not ready yet and is tried again. Moving the aggregate out passes on
    // the duty to destroy it.
    if (subs && subs->size() == 2) return std::move(*aggregate);
    std::this_thread::sleep_until(start + kCompositionPause * (attempt + 1));
  }
  // Destroys it before the refusal is built; the destructor then finds it already done.
  aggregate->destroy();
  return std::unexpected(PrepareRefusal{"the composition did not report two subdevices"});
}

}  // namespace duplex_device
}  // namespace tarvik_coreaudio_duplex
