/*
 * Turns JSON text and two environment settings into a checked device table and a driver choice.
 * `read_platform_config` settles the driver first, then takes the built-in table, an empty one, or
 * a file that goes through `read_device_table` and `parse_device_table` to `parse_device` for each
 * entry. Failures travel as `std::expected` error strings, and the first one ends the parse, so a
 * caller gets a complete table or none. The default devices are resolved last because they must
 * name a UID collected from the device list.
 */
#include "sim_device_table.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "json_tape.hpp"
#include "saturate.hpp"

namespace tarvik_platform::sim_audio {
namespace {

using Json = nlohmann::ordered_json;
using tarvik_common::saturate::to_int;

// Packs the characters with the first in the highest byte, so "abcd" becomes 0x61626364. The cast
// to unsigned char stops a negative char from spreading its sign bits over the bytes already
// packed. `parse_device` admits only four-byte strings, which fill the 32 bits exactly.
std::uint32_t fourcc_of(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// A member that must be a finite number when present.
std::expected<std::optional<double>, std::string> number_member(const Json& device, const char* key) {
  auto it = device.find(key);
  // Absence is a success with an empty optional, so each caller decides whether the member is
  // required. A JSON null is present and not a number, so it is an error here.
  if (it == device.end()) return std::nullopt;
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    return std::unexpected(std::string("device member \"") + key + "\" must be a finite number");
  }
  return it->get<double>();
}

// Reads through `number_member`, so a whole value written as 512.0 counts like 512. The fallback
// is used only when the member is absent and not required; a bad value is an error in either case.
std::expected<std::uint32_t, std::string> count_member(const Json& device, const char* key,
                                                       std::uint32_t fallback, bool required) {
  auto n = number_member(device, key);
  if (!n) return std::unexpected(n.error());
  if (!*n) {
    if (required) return std::unexpected(std::string("device member \"") + key + "\" is missing");
    return fallback;
  }
  // The upper limit, 65535 * 65536 = 4,294,901,760, lies below 2^32 = 4,294,967,296, so an
  // accepted value fits the 32-bit result.
  if (**n < 0 || std::floor(**n) != **n || **n > 65535.0 * 65536.0) {
    return std::unexpected(std::string("device member \"") + key + "\" must be a whole number of at least 0");
  }
  return to_int<std::uint32_t>(**n);
}

// A latency term: a frame count, or null for a term the device will not report.
std::expected<std::optional<std::uint32_t>, std::string> term_member(const Json& device, const char* key,
                                                                     std::optional<std::uint32_t> fallback) {
  auto it = device.find(key);
  if (it == device.end()) return fallback;
  if (it->is_null()) return std::nullopt;
  // The key is known to be present here, so the fallback of 0 is never used.
  auto n = count_member(device, key, 0, true);
  if (!n) return std::unexpected(n.error());
  return *n;
}

// An absent key and an empty array both give an empty vector, which `effective_buffers` in the HAL
// turns into one buffer holding all channels.
std::expected<std::vector<std::uint32_t>, std::string> buffers_member(const Json& device, const char* key) {
  std::vector<std::uint32_t> out;
  auto it = device.find(key);
  if (it == device.end()) return out;
  if (!it->is_array()) return std::unexpected(std::string("device member \"") + key + "\" must be an array");
  for (const auto& v : *it) {
    // Stricter than `count_member`: the number must be written as a non-negative integer, so 2
    // passes while 2.0 and -1 are refused.
    if (!v.is_number_unsigned()) {
      return std::unexpected(std::string("device member \"") + key + "\" must list channel counts");
    }
    out.push_back(to_int<std::uint32_t>(v.get<double>()));
  }
  return out;
}

// Starts from the initial values of `DeviceSpec` and overwrites what the JSON gives. Members with
// other names are ignored.
std::expected<DeviceSpec, std::string> parse_device(const Json& d) {
  if (!d.is_object()) return std::unexpected("each device must be an object");
  DeviceSpec s;
  auto text = [&](const char* key, std::string& out, bool required) -> std::expected<void, std::string> {
    auto it = d.find(key);
    if (it == d.end()) {
      if (required) return std::unexpected(std::string("device member \"") + key + "\" is missing");
      return {};
    }
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::unexpected(std::string("device member \"") + key + "\" must be a non-empty string");
    }
    out = it->get<std::string>();
    return {};
  };
  if (auto r = text("uid", s.uid, true); !r) return std::unexpected(r.error());
  if (auto r = text("name", s.name, true); !r) return std::unexpected(r.error());
  auto ins = count_member(d, "inputChannels", 0, true);
  if (!ins) return std::unexpected(ins.error());
  auto outs = count_member(d, "outputChannels", 0, true);
  if (!outs) return std::unexpected(outs.error());
  s.input_channels = *ins;
  s.output_channels = *outs;
  auto rate = number_member(d, "sampleRate");
  if (!rate) return std::unexpected(rate.error());
  // Only presence and finiteness are required of the rate, so a table can describe a device that
  // reports 0.
  if (!*rate) return std::unexpected("device member \"sampleRate\" is missing");
  s.sample_rate = **rate;
  auto in_rate = number_member(d, "inputSampleRate");
  if (!in_rate) return std::unexpected(in_rate.error());
  s.input_rate = *in_rate;
  auto out_rate = number_member(d, "outputSampleRate");
  if (!out_rate) return std::unexpected(out_rate.error());
  s.output_rate = *out_rate;
  auto ob = buffers_member(d, "outputBuffers");
  if (!ob) return std::unexpected(ob.error());
  s.output_buffers = *ob;
  auto ib = buffers_member(d, "inputBuffers");
  if (!ib) return std::unexpected(ib.error());
  s.input_buffers = *ib;
  // Three outcomes: an absent member keeps the initial 32 to 4096, null clears the range so that
  // the HAL reports the property as unknown, and a pair of numbers replaces it.
  if (auto it = d.find("bufferFrameRange"); it != d.end()) {
    if (it->is_null()) {
      s.buffer_frame_range.reset();
    } else if (it->is_array() && it->size() == 2 && (*it)[0].is_number() && (*it)[1].is_number()) {
      s.buffer_frame_range = std::pair{(*it)[0].get<double>(), (*it)[1].get<double>()};
    } else {
      return std::unexpected("device member \"bufferFrameRange\" must be [minimum, maximum] or null");
    }
  }
  if (auto it = d.find("bufferFrameGrant"); it != d.end()) {
    const std::string g = it->is_string() ? it->get<std::string>() : std::string();
    if (g == "equal") {
      s.grant = GrantRule::Equal;
    } else if (g == "powerOfTwo") {
      s.grant = GrantRule::PowerOfTwo;
    } else if (g == "fixed") {
      s.grant = GrantRule::Fixed;
    } else {
      return std::unexpected(
          "device member \"bufferFrameGrant\" must be \"equal\", \"powerOfTwo\" or \"fixed\"");
    }
  }
  // Passing the field's current value as the fallback keeps the 512 of `DeviceSpec` when the
  // member is absent.
  auto fixed = count_member(d, "fixedBufferFrames", s.fixed_frames, false);
  if (!fixed) return std::unexpected(fixed.error());
  s.fixed_frames = *fixed;
  auto initial = count_member(d, "bufferFrames", s.initial_frames, false);
  if (!initial) return std::unexpected(initial.error());
  s.initial_frames = *initial;
  // An absent latency keeps the initial 32 frames, null makes it unreadable, and 0 is a readable
  // latency of no frames.
  auto dl = term_member(d, "deviceLatency", s.device_latency);
  if (!dl) return std::unexpected(dl.error());
  s.device_latency = *dl;
  auto so = term_member(d, "safetyOffset", s.safety_offset);
  if (!so) return std::unexpected(so.error());
  s.safety_offset = *so;
  auto sl = term_member(d, "streamLatency", s.stream_latency);
  if (!sl) return std::unexpected(sl.error());
  s.stream_latency = *sl;
  for (const char* key : {"uidReadable", "nameReadable"}) {
    if (auto it = d.find(key); it != d.end()) {
      if (!it->is_boolean())
        return std::unexpected(std::string("device member \"") + key + "\" must be a boolean");
      (std::string_view(key) == "uidReadable" ? s.uid_readable : s.name_readable) = it->get<bool>();
    }
  }
  auto skew = number_member(d, "skewPpm");
  if (!skew) return std::unexpected(skew.error());
  s.skew_ppm = skew->value_or(0.0);
  // A million ppm is 100 percent. The open interval keeps 1 + skew / 1e6 between 0 and 2, so the
  // clock can neither stop nor run backwards.
  if (s.skew_ppm <= -1e6 || s.skew_ppm >= 1e6)
    return std::unexpected("device member \"skewPpm\" is out of range");
  if (auto it = d.find("input"); it != d.end()) {
    // The order of the tests matters: on a const JSON object, operator[] requires the key to
    // exist, so `contains` must come first.
    if (!it->is_object() || !it->contains("signal") || !(*it)["signal"].is_string()) {
      return std::unexpected("device member \"input\" must be an object with a \"signal\"");
    }
    const std::string sig = (*it)["signal"].get<std::string>();
    if (sig == "silence") {
      s.input.kind = InputSignal::Kind::Silence;
    } else if (sig == "sine") {
      s.input.kind = InputSignal::Kind::Sine;
    } else if (sig == "ramp") {
      s.input.kind = InputSignal::Kind::Ramp;
    } else if (sig == "loopback") {
      s.input.kind = InputSignal::Kind::Loopback;
    } else {
      return std::unexpected("input \"signal\" must be \"silence\", \"sine\", \"ramp\" or \"loopback\"");
    }
    // Both values are read whatever the signal is, and keep 440 Hz and 0.5 when absent.
    auto f = number_member(*it, "frequency");
    if (!f) return std::unexpected(f.error());
    s.input.frequency = f->value_or(s.input.frequency);
    auto a = number_member(*it, "amplitude");
    if (!a) return std::unexpected(a.error());
    s.input.amplitude = a->value_or(s.input.amplitude);
  }
  if (auto it = d.find("failingProperties"); it != d.end()) {
    if (!it->is_array()) return std::unexpected("device member \"failingProperties\" must be an array");
    for (const auto& v : *it) {
      // The length is counted in bytes, which is what `fourcc_of` needs to build one full
      // selector.
      if (!v.is_string() || v.get_ref<const std::string&>().size() != 4) {
        return std::unexpected("\"failingProperties\" lists four-character selectors");
      }
      s.failing_properties.push_back(fourcc_of(v.get<std::string>()));
    }
  }
  return s;
}

// An absent member and null both mean that there is no default device. A UID must be among those
// collected from the table, so a default that is returned can be resolved.
std::expected<std::optional<std::string>, std::string> default_member(const Json& root, const char* key,
                                                                      const std::set<std::string>& uids) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" must be a UID or null");
  if (!uids.contains(it->get<std::string>())) {
    return std::unexpected(std::string("\"") + key + "\" names no device of the table");
  }
  return it->get<std::string>();
}

}  // namespace

DeviceTable default_table() {
  DeviceSpec d;
  d.uid = "SimBuiltIn";
  d.name = "Sim Built-in Audio";
  d.input_channels = 2;
  d.output_channels = 2;
  d.sample_rate = 48000.0;
  // Overrides the 512 frames of `DeviceSpec`; the fields not set here keep their initial values.
  d.initial_frames = 128;
  return DeviceTable{{d}, d.uid, d.uid};
}

std::expected<DeviceTable, std::string> parse_device_table(std::string_view json) {
  auto parsed = tarvik_common::json::parse_json(json);
  if (!parsed) return std::unexpected("device table is not JSON: " + parsed.error());
  const Json& root = *parsed;
  if (!root.is_object() || !root.contains("devices") || !root["devices"].is_array()) {
    return std::unexpected("device table must be an object with a \"devices\" array");
  }
  DeviceTable table;
  // Serves twice: `insert` exposes a repeated UID, and the finished set is what the two defaults
  // are checked against. An empty device list is accepted.
  std::set<std::string> uids;
  for (const auto& d : root["devices"]) {
    auto spec = parse_device(d);
    if (!spec) return std::unexpected(spec.error());
    if (!uids.insert(spec->uid).second)
      return std::unexpected("device UID \"" + spec->uid + "\" appears twice");
    table.devices.push_back(std::move(*spec));
  }
  auto in = default_member(root, "defaultInput", uids);
  if (!in) return std::unexpected(in.error());
  auto out = default_member(root, "defaultOutput", uids);
  if (!out) return std::unexpected(out.error());
  table.default_input = *in;
  table.default_output = *out;
  return table;
}

std::expected<DeviceTable, std::string> read_device_table(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("device table " + path.string() + " cannot be read");
  std::ostringstream text;
  text << file.rdbuf();
  if (!file.good() && !file.eof())
    return std::unexpected("device table " + path.string() + " cannot be read");
  auto table = parse_device_table(text.str());
  if (!table) return std::unexpected("device table " + path.string() + ": " + table.error());
  return table;
}

std::expected<Driver, std::string> parse_driver(const char* value) {
  // Null must be tested first, because a string_view may not be built from a null pointer.
  if (value == nullptr || std::string_view(value) == "timer") return Driver::Timer;
  if (std::string_view(value) == "jack") return Driver::Jack;
  return std::unexpected(std::string(kDriverVariable) + " must be \"timer\" or \"jack\"");
}

std::expected<PlatformConfig, std::string> read_platform_config() {
  PlatformConfig config;
  // The name is copied into a std::string because `getenv` needs a terminating NUL, which a
  // string_view does not promise.
  const char* driver_setting = std::getenv(std::string(kDriverVariable).c_str());
  auto driver = parse_driver(driver_setting);
  if (!driver) return std::unexpected(driver.error());
  config.driver = *driver;
  // Leaves before the device setting is read, so with the JACK driver that setting has no effect
  // on the result.
  if (config.driver == Driver::Jack) return config;
  const char* devices = std::getenv(std::string(kDevicesVariable).c_str());
  if (devices == nullptr) {
    config.table = default_table();
    // The table is the same with the driver unset or set to "timer", but an explicit "timer" rules
    // out the JACK probe.
    config.probe_jack = driver_setting == nullptr;
  } else if (std::string_view(devices) == "none") {
    config.table = DeviceTable{};
  } else {
    auto table = read_device_table(devices);
    if (!table) return std::unexpected(table.error());
    config.table = std::move(*table);
    // Kept so that the HAL knows which file to watch; the built-in and empty tables have no path.
    config.table_path = devices;
  }
  return config;
}

}  // namespace tarvik_platform::sim_audio
