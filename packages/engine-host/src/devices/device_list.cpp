/*
 * Turns the platform's devices into picker rows and answers the "devices" calls. A listing
 * resolves the default ids, makes up to two rows per device, drops the host's own aggregates and
 * moves the defaults to the front. The request handler sends "list" to the enumerator and
 * "selectOutput" to the selector, and a call whose helper is absent gets the same error as an
 * unknown method. Errors travel back as values, and a successful output move also carries the
 * capture format to adopt.
 */
#include "device_list.hpp"

#include <algorithm>

#include "diag.hpp"

namespace tarvik_engine_host::devices {

namespace ad = tarvik_platform::audio_devices;
using payload::Payload;

namespace {

constexpr std::string_view kDevicePrefix = "[engine-host] ";

// Splits at the first colon only, so "coreaudio:a:b" gives "a:b" and a UID containing colons
// survives. An id without a colon is returned whole. The result is a view into id and must not
// outlive it.
std::string_view uid_part(std::string_view id) {
  const auto colon = id.find(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

// Compares with the default of the row's own direction, so a device that is only the default input
// does not lead with its output row. Without a default, no row of that direction leads.
bool leads(const DeviceRow& row, const std::optional<std::string>& default_input,
           const std::optional<std::string>& default_output) {
  const auto& d = row.kind == DeviceKind::Input ? default_input : default_output;
  return d && *d == row.id;
}

}  // namespace

void sort_defaults_first(std::vector<DeviceRow>& rows, const std::optional<std::string>& default_input,
                         const std::optional<std::string>& default_output) {
  // Two leading rows compare as equal, which keeps the ordering valid and leaves them in their
  // original order. Rows A in, B out, C in, D out with defaults C and B become B, C, A, D.
  std::stable_sort(rows.begin(), rows.end(), [&](const DeviceRow& a, const DeviceRow& b) {
    return leads(a, default_input, default_output) && !leads(b, default_input, default_output);
  });
}

// Only a failure of the whole platform query is an error. A device without an id or name is logged
// and skipped, so one broken device does not empty the picker.
std::expected<std::vector<DeviceRow>, HostError> PlatformDevices::list() const {
  // One look at the platform for the whole list (a JACK server is asked once).
  auto all = host_.device_list();
  if (!all) return std::unexpected(HostError::message("devices.list: " + all.error().debug()));
  auto text_of = [](const std::optional<ad::DeviceId>& id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    return id->text();
  };
  const auto default_input = text_of(all->default_input);
  const auto default_output = text_of(all->default_output);
  std::vector<DeviceRow> rows;
  for (const ad::Device& device : all->devices) {
    auto id = device.id();
    if (!id) {
      tarvik_common::diag::write_line(kDevicePrefix,
                                      "devices.list: omitting a device the platform reports no id for");
      continue;
    }
    const std::string text = id->text();
    auto name = device.name();
    if (!name) {
      tarvik_common::diag::write_line(kDevicePrefix, "devices.list: omitting " + tarvik_common::diag::escape(text) +
                                                         " \u2014 the platform reports no name for it");
      continue;
    }
    // A device with both directions yields two rows with the same id and label, input first; id
    // alone is therefore not a unique key, but id with kind is.
    if (device.supports_input()) rows.push_back({text, *name, DeviceKind::Input});
    if (device.supports_output()) rows.push_back({text, *name, DeviceKind::Output});
  }
  // The prefix is compared with the UID, because the full id text starts with the platform part
  // before the colon.
  std::erase_if(rows, [](const DeviceRow& r) { return uid_part(r.id).starts_with(kOwnAggregatePrefix); });
  sort_defaults_first(rows, default_input, default_output);
  return rows;
}

// Sorting once here is enough, since list() returns copies of rows_ and nothing changes them
// later.
ScriptedEnumerator::ScriptedEnumerator(std::vector<DeviceRow> rows, const std::optional<std::string>& default_input,
                                       const std::optional<std::string>& default_output)
    : rows_(std::move(rows)) {
  sort_defaults_first(rows_, default_input, default_output);
}

Payload device_info(const DeviceRow& row) {
  return Payload::object({{"id", Payload(row.id)},
                          {"label", Payload(row.label)},
                          {"kind", Payload(row.kind == DeviceKind::Input ? "input" : "output")}});
}

// The adopt field is filled only after a successful output move; for "list" it stays empty, which
// tells the caller to keep its capture format.
std::expected<DevicesAnswer, HostError> handle_request(DevicesSurface& surface,
                                                       const std::optional<ActiveTake>& active_take,
                                                       std::string_view method, const Payload& args) {
  if (method == "list" && surface.enumerator) {
    auto rows = surface.enumerator->list();
    if (!rows) return std::unexpected(rows.error());
    payload::Array out;
    out.reserve(rows->size());
    for (const DeviceRow& r : *rows) out.push_back(device_info(r));
    return DevicesAnswer{Payload(std::move(out)), std::nullopt};
  }
  if (method == "selectOutput" && surface.selector) {
    // Tested before the arguments are parsed and before the selector is touched, so a refused call
    // leaves the running take's device as it was.
    if (active_take) {
      return std::unexpected(HostError::message(
          "devices.selectOutput refused: recording " + active_take->recording_id + " is in flight on track " +
          active_take->track_id +
          "; moving the output device tears down the callback that take is being captured through \u2014 stop the "
          "recording first"));
    }
    // Arguments that are no array, an empty array, undefined and null all leave id empty, which
    // asks for the system default output. Another non-string value is an error instead of silently
    // choosing the default.
    const Payload* first = nullptr;
    if (const auto* list = args.as_array(); list != nullptr && !list->empty()) first = &list->front();
    std::optional<std::string> id;
    if (first != nullptr && !first->is_undefined() && !first->is_null()) {
      if (!first->is_string())
        return std::unexpected(HostError::message("devices.selectOutput requires a DeviceId string or null"));
      id = *first->as_string();
    }
    auto opened = surface.selector->select_output(id);
    if (!opened) return std::unexpected(HostError::message(std::move(opened.error())));
    return DevicesAnswer{Payload(payload::Undefined{}), *opened};
  }
  return std::unexpected(HostError::message("Unavailable engine method: devices." + std::string(method)));
}

}  // namespace tarvik_engine_host::devices
