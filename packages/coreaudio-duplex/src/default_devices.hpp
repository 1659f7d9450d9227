// Finding devices by UID and the system's default devices.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "hal.hpp"

namespace tarvik_coreaudio_duplex {

// A device found by UID or as a default.
struct DeviceRef {
  std::string uid;
  AudioObjectID id = kAudioObjectUnknown;
  bool operator==(const DeviceRef&) const = default;
};

namespace default_devices {

// Found, missing (empty) or an error.
using Lookup = std::expected<std::optional<DeviceRef>, AggregateError>;

// Control thread: 'uidd' with the UID as qualifier; object id 0 means missing.
Lookup device_for_uid(const std::string& uid);
// Control thread: 'dIn ' then the device's UID; an unreadable UID counts as missing.
Lookup default_input_device();
// Control thread: 'dOut' then the device's UID.
Lookup default_output_device();
// Control thread: the default output device's UID, nothing, or an error.
std::expected<std::optional<std::string>, AggregateError> default_output_uid();
// Control thread: how many output channels the device itself has.
std::expected<std::optional<std::uint32_t>, AggregateError> device_output_channel_count(
    const DeviceRef& device);

}  // namespace default_devices
}  // namespace tarvik_coreaudio_duplex
