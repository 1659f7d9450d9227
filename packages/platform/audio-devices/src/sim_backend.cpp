// The simulated backend: the devices of the simulated Core Audio HAL, read through its
// property API (so hot-plug, defaults and the engine's own aggregates are the HAL's).
#include "sim_backend.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "audio_devices_sim_control.hpp"
#include "named_thread.hpp"
#include "sim_control.hpp"
#include "saturate.hpp"

namespace tarvik_platform::audio_devices {
namespace sim_control {
namespace {
// Function-local static, so the mutex is built thread-safely on first use, even if that use comes
// from another file's static initialiser.
std::mutex& faults_mutex() {
  static std::mutex m;
  return m;
}
// Faults by device UID. The reference comes back without a lock, so a caller must hold
// faults_mutex() for as long as it uses the map.
std::map<std::string, DeviceFaults>& faults_map() {
  static std::map<std::string, DeviceFaults> m;
  return m;
}
}  // namespace

// The whole struct is overwritten, not merged: setting only fail_play after an earlier call set
// only fail_build leaves fail_build false.
void set_faults(const std::string& uid, const DeviceFaults& faults) {
  std::lock_guard lock(faults_mutex());
  faults_map()[uid] = faults;
}
void clear_faults() {
  std::lock_guard lock(faults_mutex());
  faults_map().clear();
}
// Returns a copy made under the lock, so a later set or clear does not alter what the caller
// holds. A UID with no entry yields all faults off.
DeviceFaults faults_of(const std::string& uid) {
  std::lock_guard lock(faults_mutex());
  auto it = faults_map().find(uid);
  return it == faults_map().end() ? DeviceFaults{} : it->second;
}
}  // namespace sim_control

namespace sim_backend {

// Allocates one period of interleaved samples up front: 512 frames of 2 channels make 1024 floats.
// The cast comes before the product, so the multiplication is done in size_t.
SimStream::SimStream(StreamPlan plan, OutputCallback out, InputCallback in, ErrorCallback error)
    : plan_(plan), out_(std::move(out)), in_(std::move(in)), error_(std::move(error)) {
  buffer_.assign(static_cast<std::size_t>(plan_.frames) * plan_.channels, 0.0f);
}

const AudioObjectPropertyAddress kDeviceList{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};

namespace {

// The nominal rate is only a probe and its value is dropped. Just the two "no such object" errors
// count as gone; a device that fails the read for another reason is still treated as present.
bool device_alive(AudioObjectID device) {
  const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  Float64 rate = 0;
  UInt32 size = sizeof rate;
  const OSStatus st = AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &rate);
  return st != kAudioHardwareBadDeviceError && st != kAudioHardwareBadObjectError;
}

}  // namespace

// Both play() and the notification thread may find the device gone. The exchange lets only the
// first caller through, so this function reports the loss once, on whichever thread noticed it.
void SimStream::lose_device() noexcept {
  if (gone_.exchange(true, std::memory_order_acq_rel)) return;
  if (error_) error_(LayerError(LayerError::DeviceNotAvailable{}));
}

// The platform's notification thread: a device-list change; the device is looked up
// here, never on the stream's thread.
OSStatus SimStream::on_device_list(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* self) {
  // The notification does not say which device changed, and it also arrives when some other device
  // comes or goes, so this stream's own device is probed each time.
  auto* stream = static_cast<SimStream*>(self);
  if (!device_alive(stream->plan_.device)) stream->lose_device();
  return noErr;
}

// The listener goes first, with the same address, function and pointer it was added with, since
// that triple identifies it. The thread is then told to stop and joined before the members it uses
// are destroyed. It must not run on the stream's own thread, which cannot join itself.
SimStream::~SimStream() {
  if (listening_) AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDeviceList, &on_device_list, this);
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

std::expected<void, LayerError> SimStream::play() {
  // A joinable thread marks a stream already started, so a repeated call does nothing and
  // succeeds.
  if (thread_.joinable()) return {};
  if (plan_.fail_play) return std::unexpected(LayerError::backend("the simulated device refused to start"));
  // A removed device leaves the device list: the listener makes the driver look.
  listening_ = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDeviceList, &on_device_list, this) == noErr;
  // A device that left before the listener was in place is reported here.
  if (!device_alive(plan_.device)) lose_device();
  // The thread starts even if the device was just reported lost: play() still succeeds, and the
  // loss reaches the owner only through the error callback.
  auto t = tarvik_common::named_thread::start("sim-audio-stream", [this] { run(); });
  if (!t) return std::unexpected(LayerError::backend("stream thread: " + t.error().message()));
  thread_ = std::move(*t);
  return {};
}

namespace {

std::string status_text(OSStatus st) { return std::to_string(st); }

// Keeps a removed device distinct from other failures, so callers can react to DeviceNotAvailable;
// other statuses go into the message as a decimal number.
LayerError read_error(std::string_view what, OSStatus st) {
  if (st == kAudioHardwareBadDeviceError || st == kAudioHardwareBadObjectError)
    return LayerError(LayerError::DeviceNotAvailable{});
  return LayerError::backend("reading the " + std::string(what) + " failed (" + status_text(st) + ")");
}

AudioObjectPropertyAddress address(AudioObjectPropertySelector sel,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {sel, scope, kAudioObjectPropertyElementMain};
}

std::expected<std::string, LayerError> read_text(AudioObjectID id, AudioObjectPropertySelector sel,
                                                 std::string_view what) {
  const auto a = address(sel);
  CFStringRef s = nullptr;
  UInt32 size = sizeof s;
  const OSStatus st = AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &s);
  if (st != noErr) return std::unexpected(read_error(what, st));
  if (s == nullptr) return std::unexpected(LayerError::backend(std::string(what) + " is null"));
  // The length is in UTF-16 units, so the buffer is sized for the worst UTF-8 expansion, plus one
  // byte for the terminator.
  const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string text(static_cast<std::size_t>(max), '\0');
  const bool ok = CFStringGetCString(s, text.data(), max, kCFStringEncodingUTF8);
  // The property hands over a reference that the caller owns. Releasing it before testing ok
  // covers the failure path as well.
  CFRelease(s);
  if (!ok) return std::unexpected(LayerError::backend(std::string(what) + " is not UTF-8"));
  // Cuts the worst-case buffer back to the text itself; otherwise the string would keep its
  // trailing zero bytes and not compare equal as a UID.
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

// Returns the raw status rather than a LayerError, because its callers fall back to a default or
// to no device instead of reporting it.
std::expected<std::uint32_t, OSStatus> read_u32(AudioObjectID id, AudioObjectPropertySelector sel,
                                                AudioObjectPropertyScope scope) {
  const auto a = address(sel, scope);
  UInt32 v = 0;
  UInt32 size = sizeof v;
  const OSStatus st = AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &v);
  if (st != noErr) return std::unexpected(st);
  return v;
}

// Channels of one side: the sum over the 'slay' buffers (0 when unreadable).
std::uint32_t channel_count(AudioObjectID id, bool output) {
  const auto a = address(kAudioDevicePropertyStreamConfiguration,
                         output ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput);
  UInt32 size = 0;
  // 8 is the offset of the first AudioBuffer: the 4-byte count, then padding up to the alignment
  // of the pointer in AudioBuffer.
  if (AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size) != noErr || size < 8) return 0;
  std::vector<std::uint8_t> bytes(size);
  if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, bytes.data()) != noErr) return 0;
  std::uint32_t count = 0;
  std::memcpy(&count, bytes.data(), 4);
  std::uint64_t sum = 0;
  // Bounded by the bytes received as well as by the stated count. With 16-byte buffers, a count of
  // 3 in 40 bytes reads two: they end at 24 and 40, while the third would end at 56.
  for (std::uint32_t i = 0; i < count && 8 + (i + 1) * sizeof(AudioBuffer) <= size; ++i) {
    AudioBuffer b{};
    std::memcpy(&b, bytes.data() + 8 + i * sizeof(AudioBuffer), sizeof b);
    sum += b.mNumberChannels;
  }
  // Summed in 64 bits and capped here, so huge counts cannot wrap round to a small number or to 0,
  // which means "no such side".
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

// Holds only the object id. Each answer is read from the HAL when asked, so two calls may differ
// if the device changes in between, and a removed device yields errors rather than old values.
class SimDevice final : public DeviceImpl {
 public:
  explicit SimDevice(AudioObjectID object) : object_(object) {}

  std::expected<DeviceId, LayerError> id() const override {
    auto uid = read_text(object_, kAudioDevicePropertyDeviceUID, "device UID");
    if (!uid) return std::unexpected(uid.error());
    return DeviceId{"coreaudio", *uid};
  }
  std::expected<std::string, LayerError> name() const override {
    return read_text(object_, kAudioObjectPropertyName, "device name");
  }
  bool supports_input() const override { return channel_count(object_, false) > 0; }
  bool supports_output() const override { return channel_count(object_, true) > 0; }

  std::expected<SupportedConfig, LayerError> default_input_config() const override { return config(false); }
  std::expected<SupportedConfig, LayerError> default_output_config() const override { return config(true); }

  std::expected<Stream, LayerError> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                        ErrorCallback error) const override {
    return build(true, config, std::move(data), {}, std::move(error));
  }
  std::expected<Stream, LayerError> build_input_stream(const StreamConfig& config, InputCallback data,
                                                       ErrorCallback error) const override {
    return build(false, config, {}, std::move(data), std::move(error));
  }

 private:
  // Faults are keyed by UID, not object id, so the UID is read first. If it cannot be read, no
  // fault applies.
  sim_control::DeviceFaults faults() const {
    auto uid = read_text(object_, kAudioDevicePropertyDeviceUID, "device UID");
    return uid ? sim_control::faults_of(*uid) : sim_control::DeviceFaults{};
  }

  std::expected<SupportedConfig, LayerError> config(bool output) const {
    const auto f = faults();
    if (f.fail_config) return std::unexpected(LayerError::backend("the simulated device has no default configuration"));
    const std::uint32_t channels = channel_count(object_, output);
    if (channels == 0) return std::unexpected(LayerError(LayerError::StreamConfigNotSupported{}));
    const auto a = address(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    const OSStatus st = AudioObjectGetPropertyData(object_, &a, 0, nullptr, &size, &rate);
    if (st != noErr) return std::unexpected(read_error("nominal sample rate", st));
    // Rejects NaN, infinity and rates below 1 before the conversion to an integer.
    if (!std::isfinite(rate) || rate < 1.0) return std::unexpected(LayerError::backend("the nominal sample rate is unusable"));
    SupportedConfig c;
    c.sample_rate = tarvik_common::saturate::round_to_int<std::uint32_t>(rate);
    c.channels = tarvik_common::saturate::narrow<std::uint16_t>(channels);
    // build() accepts F32 only, so the input_i16 fault also makes opening an input stream fail as
    // not supported.
    c.format = (!output && f.input_i16) ? SampleFormat::I16 : SampleFormat::F32;
    const auto ra = address(kAudioDevicePropertyBufferFrameSizeRange);
    AudioValueRange range{};
    UInt32 rsize = sizeof range;
    // The range is optional: if it is unreadable, not finite, below 1 or inverted it stays unset,
    // and build() then accepts any fixed size except 0.
    if (AudioObjectGetPropertyData(object_, &ra, 0, nullptr, &rsize, &range) == noErr &&
        std::isfinite(range.mMinimum) && std::isfinite(range.mMaximum) && range.mMinimum >= 1.0 &&
        range.mMinimum <= range.mMaximum) {
      // Rounded inward so both ends stay within what the device allows: 14.5 to 4096.7 becomes 15
      // to 4096.
      c.buffer_range = BufferRange{tarvik_common::saturate::to_int<std::uint32_t>(std::ceil(range.mMinimum)),
                                   tarvik_common::saturate::to_int<std::uint32_t>(std::floor(range.mMaximum))};
    }
    return c;
  }

  std::expected<Stream, LayerError> build(bool output, const StreamConfig& wanted, OutputCallback out,
                                          InputCallback in, ErrorCallback error) const {
    if (faults().fail_build) return std::unexpected(LayerError::backend("the simulated device refused the stream"));
    // Opening goes through the default configuration, so the fail_config fault and a missing side
    // refuse the stream here too.
    auto c = config(output);
    if (!c) return std::unexpected(c.error());
    // Fewer channels than the device has are accepted, such as 2 of 8, but the rate must match
    // exactly because nothing here resamples.
    if (c->format != SampleFormat::F32 || wanted.channels == 0 || wanted.channels > c->channels ||
        wanted.sample_rate != c->sample_rate)
      return std::unexpected(LayerError(LayerError::StreamConfigNotSupported{}));
    StreamPlan plan;
    plan.device = object_;
    plan.output = output;
    plan.channels = wanted.channels;
    plan.rate = c->sample_rate;
    if (wanted.buffer_size.fixed) {
      const std::uint32_t n = *wanted.buffer_size.fixed;
      if (n == 0 || (c->buffer_range && (n < c->buffer_range->min || n > c->buffer_range->max)))
        return std::unexpected(LayerError(LayerError::StreamConfigNotSupported{}));
      plan.frames = n;
    } else {
      auto n = read_u32(object_, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal);
      // Without a fixed size the device's current one is used, or 512 frames if that is unreadable
      // or 0.
      plan.frames = n && *n > 0 ? *n : 512;
    }
    if (output) {
      // Latency terms the device withholds count as 0.
      const auto scope = kAudioObjectPropertyScopeOutput;
      // The cast makes the sum 64-bit. With a latency of 30, a safety offset of 20 and a stream
      // latency of 10, the plan ends up with 60 frames.
      plan.latency_frames = read_u32(object_, kAudioDevicePropertyLatency, scope).value_or(0) +
                            static_cast<std::uint64_t>(
                                read_u32(object_, kAudioDevicePropertySafetyOffset, scope).value_or(0));
      const auto sa = address(kAudioDevicePropertyStreams, scope);
      AudioObjectID stream = 0;
      UInt32 size = sizeof stream;
      // There is room for one id, so only the first stream's latency is added. The size check
      // skips the read when the device returned no stream.
      if (AudioObjectGetPropertyData(object_, &sa, 0, nullptr, &size, &stream) == noErr && size >= sizeof stream)
        plan.latency_frames += read_u32(stream, kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal).value_or(0);
    }
    if (!output) plan.input = tarvik_platform::coreaudio_sim::input_signal(object_).value_or(sim_audio::InputSignal{});
    // Fixed at build time: changing fail_play later does not affect a stream that is already
    // built.
    plan.fail_play = faults().fail_play;
    // An empty std::function throws when called, so a missing error callback becomes one that does
    // nothing.
    if (!error) error = [](const LayerError&) {};
    return Stream(std::make_unique<SimStream>(plan, std::move(out), std::move(in), std::move(error)));
  }

  AudioObjectID object_;
};

// A failed read and an unknown object id both mean there is no default device; the caller cannot
// tell them apart.
std::optional<Device> default_device(AudioObjectPropertySelector sel) {
  auto id = read_u32(kAudioObjectSystemObject, sel, kAudioObjectPropertyScopeGlobal);
  if (!id || *id == kAudioObjectUnknown) return std::nullopt;
  return Device(std::make_shared<SimDevice>(*id));
}

class SimHost final : public HostImpl {
 public:
  std::string_view host_id() const override { return "coreaudio"; }
  std::string_view backend_name() const override { return "sim"; }
  std::expected<std::vector<Device>, LayerError> devices() const override {
    const auto a = address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    OSStatus st = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size);
    if (st != noErr) return std::unexpected(LayerError::backend("listing the devices failed (" + status_text(st) + ")"));
    // No devices is an empty list, not an error.
    if (size < sizeof(AudioObjectID)) return std::vector<Device>{};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    st = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data());
    if (st != noErr) return std::unexpected(LayerError::backend("listing the devices failed (" + status_text(st) + ")"));
    // The list may shrink between the size query and the read. If 3 ids were expected and 8 bytes
    // came back, 2 are kept, so no zero ids become devices.
    ids.resize(std::min<std::size_t>(ids.size(), size / sizeof(AudioObjectID)));
    std::vector<Device> out;
    for (AudioObjectID id : ids) out.emplace_back(std::make_shared<SimDevice>(id));
    return out;
  }
  std::optional<Device> default_input_device() const override {
    return default_device(kAudioHardwarePropertyDefaultInputDevice);
  }
  std::optional<Device> default_output_device() const override {
    return default_device(kAudioHardwarePropertyDefaultOutputDevice);
  }
};

}  // namespace
}  // namespace sim_backend

// SimHost has no state of its own, so hosts from separate calls see the same HAL devices and the
// same faults.
Host simulated_host() { return Host(std::make_shared<sim_backend::SimHost>()); }

}  // namespace tarvik_platform::audio_devices
