/*
 * Asks the system audio object for a device and pairs its object ID with its UID. The two default
 * lookups share default_device, which reads the ID and then that device's UID; device_for_uid goes
 * the other way, from a known UID to the ID. Callers must tell three outcomes apart: a device, no
 * device, and an error.
 */
#include "default_devices.hpp"

#include "device_props.hpp"

namespace tarvik_coreaudio_duplex::default_devices {
namespace {

Lookup default_device(AudioObjectPropertySelector selector, const char* step, const char* uid_step) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  AudioObjectID id = kAudioObjectUnknown;
  UInt32 size = sizeof id;
  const OSStatus status =
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id);
  // Tested before the general failure check, which would otherwise turn a vanished object into a
  // plain "no device".
  if (is_vanished(status)) return std::unexpected(AggregateError::core_audio(step, status));
  if (status != noErr || size != sizeof id || id == kAudioObjectUnknown) return std::nullopt;
  // The device can disappear between the two reads, so the UID read can bring its own error, named
  // by uid_step.
  auto uid = device_props::device_uid(id, uid_step);
  if (!uid) return std::unexpected(uid.error());
  if (!*uid) return std::nullopt;
  return DeviceRef{std::move(**uid), id};
}

}  // namespace

Lookup device_for_uid(const std::string& uid) {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslateUIDToDevice,
                                           kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  // Keeps the string alive through the call. The qualifier passed to the HAL is the address of the
  // reference q, not the string itself.
  CfRef qualifier = cf_string(uid);
  CFStringRef q = static_cast<CFStringRef>(qualifier.get());
  AudioObjectID id = kAudioObjectUnknown;
  UInt32 size = sizeof id;
  const OSStatus status =
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof q, &q, &size, &id);
  // Stricter than the default lookups: any failing status is an error here. Only a successful call
  // that returns the unknown ID means the UID has no device.
  if (status != noErr) return std::unexpected(AggregateError::core_audio("translate device UID", status));
  // The call itself succeeded, so there is no failing status to report and 0 is passed.
  if (size != sizeof id) return std::unexpected(AggregateError::core_audio("translate device UID", 0));
  if (id == kAudioObjectUnknown) return std::nullopt;
  return DeviceRef{uid, id};
}

Lookup default_input_device() {
  return default_device(kAudioHardwarePropertyDefaultInputDevice, "read default input device",
                        "read default input device UID");
}

Lookup default_output_device() {
  return default_device(kAudioHardwarePropertyDefaultOutputDevice, "read default output device",
                        "read default output device UID");
}

std::expected<std::optional<std::string>, AggregateError> default_output_uid() {
  auto found = default_output_device();
  if (!found) return std::unexpected(found.error());
  // The outer layer carries the error and the inner one the absence, so both are checked before
  // the UID is read.
  if (!*found) return std::nullopt;
  return (*found)->uid;
}

std::expected<std::optional<std::uint32_t>, AggregateError> device_output_channel_count(
    const DeviceRef& device) {
  return device_props::output_channel_count(device.id);
}

}  // namespace tarvik_coreaudio_duplex::default_devices
