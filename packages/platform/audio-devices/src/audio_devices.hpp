// The cross-platform audio device layer: the default host, its devices (identifier,
// name, directions, default configurations) and 32-bit float output and input streams
// with a fixed or default buffer size, a data callback and an error callback.
//
// Backends: the simulated platform (the devices of the simulated Core Audio HAL, ids
// "coreaudio:" + UID, streams clocked by a thread of their own on absolute monotonic
// deadlines) and JACK (the default server as the one device "coreaudio:JackServer", its
// process cycle as the stream's cycle). Which one serves is the simulated platform's
// driver setting (`TARVIK_SIM_AUDIO_DRIVER`) or, without settings, its start-up probe of
// the JACK server.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvik_platform::audio_devices {

// A failure of the layer. `debug()` is its stable debug form, e.g. `DeviceNotAvailable`
// or `BackendSpecific { err: "jack_client_open failed (status 0x11)" }`.
class LayerError {
 public:
  struct DeviceNotAvailable {};
  struct StreamConfigNotSupported {};
  struct InvalidArgument {};
  struct BackendSpecific {
    std::string err;
  };
  using Variant = std::variant<DeviceNotAvailable, StreamConfigNotSupported, InvalidArgument, BackendSpecific>;

  LayerError(Variant v) : value_(std::move(v)) {}
  static LayerError backend(std::string err) { return LayerError(BackendSpecific{std::move(err)}); }

  const Variant& value() const { return value_; }
  std::string debug() const;

 private:
  Variant value_;
};

// A device identifier: "<host>:<uid>", the host a non-empty word before the first ':'.
struct DeviceId {
  std::string host;
  std::string uid;

  // Any thread: parses "<host>:<uid>"; a text without ':' or with an empty host part is
  // `InvalidArgument`.
  static std::expected<DeviceId, LayerError> parse(std::string_view text);
  std::string text() const { return host + ":" + uid; }
  bool operator==(const DeviceId&) const = default;
};

enum class SampleFormat : std::uint8_t { F32, I16 };
// "f32" or "i16".
std::string_view format_name(SampleFormat format);

struct BufferRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferRange&) const = default;
};

// A device's default configuration of one direction.
struct SupportedConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferRange> buffer_range;  // none when the device reports no range
};

struct BufferSize {
  std::optional<std::uint32_t> fixed;  // none: the device's current size
  static BufferSize default_size() { return {}; }
  static BufferSize fixed_frames(std::uint32_t n) { return {n}; }
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  BufferSize buffer_size;
};

// Instants on the monotonic clock.
using Instant = std::chrono::nanoseconds;
Instant now() noexcept;

struct OutputInfo {
  Instant callback;  // when the callback was called
  Instant playback;  // when the block's first frame is heard
};
struct InputInfo {
  Instant callback;
  Instant capture;  // when the block's first frame was captured
};

// Data callbacks run on the stream's real-time thread: interleaved samples (frames x
// channels). They must neither block nor allocate.
using OutputCallback = std::function<void(std::span<float> samples, const OutputInfo& info)>;
using InputCallback = std::function<void(std::span<const float> samples, const InputInfo& info)>;
// Called at most once per stream when it fails (device gone, server shut down); the
// stream then stays silent.
using ErrorCallback = std::function<void(const LayerError& error)>;

class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual std::expected<void, LayerError> play() = 0;
};

// A built stream. Dropping it stops it and returns only after its last callback returned.
class Stream {
 public:
  explicit Stream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  ~Stream() = default;
  std::expected<void, LayerError> play() { return impl_->play(); }

 private:
  std::unique_ptr<StreamImpl> impl_;
};

class DeviceImpl {
 public:
  virtual ~DeviceImpl() = default;
  virtual std::expected<DeviceId, LayerError> id() const = 0;
  virtual std::expected<std::string, LayerError> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  virtual std::expected<SupportedConfig, LayerError> default_input_config() const = 0;
  virtual std::expected<SupportedConfig, LayerError> default_output_config() const = 0;
  virtual std::expected<Stream, LayerError> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                                ErrorCallback error) const = 0;
  virtual std::expected<Stream, LayerError> build_input_stream(const StreamConfig& config, InputCallback data,
                                                               ErrorCallback error) const = 0;
};

class Device {
 public:
  explicit Device(std::shared_ptr<const DeviceImpl> impl) : impl_(std::move(impl)) {}
  std::expected<DeviceId, LayerError> id() const { return impl_->id(); }
  std::expected<std::string, LayerError> name() const { return impl_->name(); }
  bool supports_input() const { return impl_->supports_input(); }
  bool supports_output() const { return impl_->supports_output(); }
  std::expected<SupportedConfig, LayerError> default_input_config() const { return impl_->default_input_config(); }
  std::expected<SupportedConfig, LayerError> default_output_config() const {
    return impl_->default_output_config();
  }
  std::expected<Stream, LayerError> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                        ErrorCallback error) const {
    return impl_->build_output_stream(config, std::move(data), std::move(error));
  }
  std::expected<Stream, LayerError> build_input_stream(const StreamConfig& config, InputCallback data,
                                                       ErrorCallback error) const {
    return impl_->build_input_stream(config, std::move(data), std::move(error));
  }

 private:
  std::shared_ptr<const DeviceImpl> impl_;
};

// Every device with the default input and output devices' ids, as one look saw them.
struct DeviceList {
  std::vector<Device> devices;
  std::optional<DeviceId> default_input;
  std::optional<DeviceId> default_output;
};

class HostImpl {
 public:
  virtual ~HostImpl() = default;
  // The devices and the defaults; by default three separate looks (a backend whose
  // looks are costly answers from one).
  virtual std::expected<DeviceList, LayerError> device_list() const;
  virtual std::string_view host_id() const = 0;
  virtual std::string_view backend_name() const = 0;
  virtual std::expected<std::vector<Device>, LayerError> devices() const = 0;
  virtual std::optional<Device> default_input_device() const = 0;
  virtual std::optional<Device> default_output_device() const = 0;
};

class Host {
 public:
  explicit Host(std::shared_ptr<const HostImpl> impl) : impl_(std::move(impl)) {}
  // "coreaudio" for both backends (the JACK server stands in as a Core Audio device).
  std::string_view id() const { return impl_->host_id(); }
  // The backend's word for messages: "sim" or "jack".
  std::string_view backend_name() const { return impl_->backend_name(); }
  // Any thread: every device in the platform's order.
  std::expected<std::vector<Device>, LayerError> devices() const { return impl_->devices(); }
  std::optional<Device> default_input_device() const { return impl_->default_input_device(); }
  std::optional<Device> default_output_device() const { return impl_->default_output_device(); }
  // Any thread: the device whose id is `id`, if the platform has it.
  std::optional<Device> device_by_id(const DeviceId& id) const;
  // Any thread: every device and the defaults (the JACK server is asked once).
  std::expected<DeviceList, LayerError> device_list() const { return impl_->device_list(); }

 private:
  std::shared_ptr<const HostImpl> impl_;
};

// Any thread: the platform's default host (the simulated platform's driver setting picks
// the backend).
Host default_host();
// Any thread: the simulated backend and the JACK backend, whatever the setting says.
Host simulated_host();
Host jack_host();

}  // namespace tarvik_platform::audio_devices
