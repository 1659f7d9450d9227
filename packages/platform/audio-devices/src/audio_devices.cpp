/*
 * Chooses which backend serves the audio devices and supplies the parts both backends share: error
 * text, device ids, the monotonic clock and lookups over the device list. An explicit JACK setting
 * wins; otherwise the start-up probe is consulted only if the configuration asks for it, and the
 * simulated host is the fallback, also when no configuration can be read.
 */
#include "audio_devices.hpp"

#include <time.h>

#include "diag.hpp"
#include "sim_control.hpp"
#include "sim_device_table.hpp"

namespace tarvik_platform::audio_devices {

// The visitor needs one overload for each alternative; a new alternative without one does not
// compile.
std::string LayerError::debug() const {
  struct V {
    std::string operator()(const DeviceNotAvailable&) const { return "DeviceNotAvailable"; }
    std::string operator()(const StreamConfigNotSupported&) const { return "StreamConfigNotSupported"; }
    std::string operator()(const InvalidArgument&) const { return "InvalidArgument"; }
    std::string operator()(const BackendSpecific& b) const {
      return "BackendSpecific { err: " + tarvik_common::diag::quoted(b.err) + " }";
    }
  };
  return std::visit(V{}, value_);
}

// Splits at the first colon, so the uid may contain colons or be empty: "coreaudio:a:b" gives the
// uid "a:b".
std::expected<DeviceId, LayerError> DeviceId::parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(LayerError(LayerError::InvalidArgument{}));
  return DeviceId{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string_view format_name(SampleFormat format) { return format == SampleFormat::F32 ? "f32" : "i16"; }

Instant now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widens the seconds before multiplying, so the product is computed in 64 bits.
  return Instant(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

// A default device that is missing or cannot give its id is left empty, while a failure to list
// the devices fails the whole call.
std::expected<DeviceList, LayerError> HostImpl::device_list() const {
  DeviceList list;
  auto id_of = [](const std::optional<Device>& d) -> std::optional<DeviceId> {
    if (!d) return std::nullopt;
    auto id = d->id();
    if (!id) return std::nullopt;
    return *id;
  };
  list.default_input = id_of(default_input_device());
  list.default_output = id_of(default_output_device());
  auto all = devices();
  if (!all) return std::unexpected(all.error());
  list.devices = std::move(*all);
  return list;
}

// A failed listing looks the same as an unknown id, and devices without a readable id are skipped.
std::optional<Device> Host::device_by_id(const DeviceId& id) const {
  auto all = devices();
  if (!all) return std::nullopt;
  for (const Device& d : *all) {
    auto did = d.id();
    if (did && *did == id) return d;
  }
  return std::nullopt;
}

Host default_host() {
  auto config = sim_audio::read_platform_config();
  if (config && config->driver == sim_audio::Driver::Jack) return jack_host();
  // Without a setting the simulated platform's start-up probe decides, once for the
  // process, so both layers serve the same devices.
  if (config && config->probe_jack &&
      tarvik_platform::coreaudio_sim::platform_choice().driver == sim_audio::Driver::Jack)
    return jack_host();
  return simulated_host();
}

}  // namespace tarvik_platform::audio_devices
