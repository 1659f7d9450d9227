// Device lists and the devices surface: the rows the page's device picker shows (one
// per direction of each device, defaults first, the engine's own private aggregates
// hidden), the platform and scripted enumerators, and "devices.list" /
// "devices.selectOutput".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_devices.hpp"
#include "host_error.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::devices {

using transport_clock::HostError;

enum class DeviceKind : std::uint8_t { Input, Output };

// One direction of one device.
struct DeviceRow {
  std::string id;  // the platform's device identifier text ("coreaudio:" + UID)
  std::string label;
  DeviceKind kind = DeviceKind::Output;
  bool operator==(const DeviceRow&) const = default;
};

// The UID prefix of the private aggregates the engine host creates.
inline constexpr std::string_view kOwnAggregatePrefix = "com.tarvik.aggregate.host.";

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  virtual std::expected<std::vector<DeviceRow>, HostError> list() const = 0;
};

// Any thread: sorts stably so that the default input's input rows and the default
// output's output rows come first; other rows keep their order.
void sort_defaults_first(std::vector<DeviceRow>& rows, const std::optional<std::string>& default_input,
                         const std::optional<std::string>& default_output);

// The platform's devices, through the audio device layer's host.
class PlatformDevices final : public DeviceEnumerator {
 public:
  explicit PlatformDevices(tarvik_platform::audio_devices::Host host) : host_(std::move(host)) {}
  std::expected<std::vector<DeviceRow>, HostError> list() const override;

 private:
  tarvik_platform::audio_devices::Host host_;
};

// Rows given up front (the recording contract host has no real devices).
class ScriptedEnumerator final : public DeviceEnumerator {
 public:
  ScriptedEnumerator(std::vector<DeviceRow> rows, const std::optional<std::string>& default_input,
                     const std::optional<std::string>& default_output);
  std::expected<std::vector<DeviceRow>, HostError> list() const override { return rows_; }

 private:
  std::vector<DeviceRow> rows_;
};

// The capture format a connection adopts after its output moved: input channels and rate.
struct CaptureOpened {
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  // The input device id now in use when the move replaced a missing pinned input.
  std::optional<std::string> input_device;
  bool operator==(const CaptureOpened&) const = default;
};

class OutputSelector {
 public:
  virtual ~OutputSelector() = default;
  // Connection thread: moves the output to `id` (none: the system default output).
  virtual std::expected<CaptureOpened, std::string> select_output(const std::optional<std::string>& id) = 0;
};

struct DevicesSurface {
  std::shared_ptr<const DeviceEnumerator> enumerator;
  std::shared_ptr<OutputSelector> selector;
};

// The recording in flight, if any.
struct ActiveTake {
  std::string recording_id;
  std::string track_id;
};

struct DevicesAnswer {
  payload::Payload value;
  std::optional<CaptureOpened> adopt;  // selectOutput's capture format for the recording surface
};

// Any thread: a row as {"id", "label", "kind"}.
payload::Payload device_info(const DeviceRow& row);

// Connection thread: serves one "devices" call; `args` is the call's argument array.
std::expected<DevicesAnswer, HostError> handle_request(DevicesSurface& surface,
                                                       const std::optional<ActiveTake>& active_take,
                                                       std::string_view method, const payload::Payload& args);

}  // namespace tarvik_engine_host::devices
