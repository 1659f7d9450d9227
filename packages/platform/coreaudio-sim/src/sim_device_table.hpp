// The simulated audio platform's configuration: its device table and its driver.
// Shared by every audio stand-in layer (the simulated Core Audio HAL and the
// cross-platform device layer) so both see the same devices.
//
// Settings (read from the environment by the stand-ins only, never by the engine host):
//   TARVIK_SIM_AUDIO_DEVICES  unset: the one default device ("SimBuiltIn");
//                             "none": no device at all;
//                             anything else: the path of a JSON device table (see
//                             `parse_device_table`), watched for edits by the HAL.
//   TARVIK_SIM_AUDIO_DRIVER   "timer" or "jack" (the default JACK server is the one
//                             device, "JackServer"). Unset, and with no device setting
//                             either: libjack's default server when one answers (never
//                             started for it), else the timer-driven default device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_platform::sim_audio {

inline constexpr std::string_view kDevicesVariable = "TARVIK_SIM_AUDIO_DEVICES";
inline constexpr std::string_view kDriverVariable = "TARVIK_SIM_AUDIO_DRIVER";

// What a device's input delivers.
struct InputSignal {
  enum class Kind : std::uint8_t {
    Silence,   // zeros
    Sine,      // amplitude * sin(2 pi frequency t), every channel alike
    Ramp,      // frame k of the stream: (k mod 65536) / 65536, every channel alike
    Loopback,  // the unit's own output of the previous cycle, channel for channel
    Script,    // `script` (interleaved, input channels wide) once, then zeros
  };
  Kind kind = Kind::Silence;
  double frequency = 440.0;  // Hz
  double amplitude = 0.5;
  std::vector<float> script;
};

// How a device grants a requested buffer frame size.
enum class GrantRule : std::uint8_t {
  Equal,       // the request as it is
  PowerOfTwo,  // the request rounded up to a power of two
  Fixed,       // always `fixed_frames`
};

struct DeviceSpec {
  std::string uid;
  std::string name;
  std::uint32_t input_channels = 0;
  std::uint32_t output_channels = 0;
  double sample_rate = 48000.0;               // nominal rate ('nsrt'); may be 0 or NaN
  std::optional<double> input_rate;           // hardware input format rate (default: nominal)
  std::optional<double> output_rate;          // hardware output format rate (default: nominal)
  std::vector<std::uint32_t> output_buffers;  // output 'slay' channels per buffer (default: one)
  std::vector<std::uint32_t> input_buffers;   // input 'slay' channels per buffer (default: one)
  std::optional<std::pair<double, double>> buffer_frame_range = std::pair{32.0, 4096.0};  // 'fsz#' min, max
  GrantRule grant = GrantRule::Equal;
  std::uint32_t fixed_frames = 512;
  std::uint32_t initial_frames = 512;                // 'fsiz' before any set
  std::optional<std::uint32_t> device_latency = 32;  // output 'ltnc' (absent: unreadable)
  std::optional<std::uint32_t> safety_offset = 16;   // output 'saft'
  std::optional<std::uint32_t> stream_latency = 0;   // output stream 'ltnc'
  bool uid_readable = true;
  bool name_readable = true;
  double skew_ppm = 0.0;  // the timer driver's clock runs this much fast (+) or slow (-)
  InputSignal input;
  std::vector<std::uint32_t> failing_properties;  // selectors whose reads fail with 'what'
};

struct DeviceTable {
  std::vector<DeviceSpec> devices;  // in platform order
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
};

enum class Driver : std::uint8_t {
  Manual,  // tests run each cycle themselves
  Timer,   // real-time deadlines on the monotonic clock
  Jack,    // the default JACK server's process cycle
};

struct PlatformConfig {
  DeviceTable table;
  Driver driver = Driver::Timer;
  // The table file to watch, when the table came from one.
  std::optional<std::filesystem::path> table_path;
  // Neither setting is given: the platform is the default JACK server when one answers
  // (`driver` and `table` are then what serves when none does).
  bool probe_jack = false;
};

// Any thread: the table with no setting: "SimBuiltIn", "Sim Built-in Audio", 2 in / 2 out
// at 48,000 Hz, 'fsz#' 32..4096, 128 frames before any request, latencies device 32,
// safety offset 16, stream 0, default for input and output.
DeviceTable default_table();

// Any thread: reads a device table:
//   {"devices": [{"uid", "name", "inputChannels", "outputChannels", "sampleRate", ...}],
//    "defaultInput": UID or null, "defaultOutput": UID or null}
// Optional device members: "inputSampleRate", "outputSampleRate", "outputBuffers" and
// "inputBuffers" (channels per buffer), "bufferFrameRange" ([min, max] or null),
// "bufferFrameGrant" ("equal", "powerOfTwo" or "fixed"), "fixedBufferFrames",
// "bufferFrames", "deviceLatency", "safetyOffset", "streamLatency" (frames, or null for
// unreadable), "uidReadable", "nameReadable", "skewPpm",
// "input" ({"signal": "silence" | "sine" | "ramp" | "loopback", "frequency", "amplitude"}),
// "failingProperties" (four-character selectors). The error is one line.
std::expected<DeviceTable, std::string> parse_device_table(std::string_view json);

// Any thread: reads the file at `path` and parses it.
std::expected<DeviceTable, std::string> read_device_table(const std::filesystem::path& path);

// Any thread: the driver named by a setting value; null means the timer driver.
std::expected<Driver, std::string> parse_driver(const char* value);

// Any thread: the configuration from the two settings. The JACK driver's table is made
// by the HAL from the server itself, so here it is left empty. A device setting (a table
// or "none") describes the simulated devices, so only without both settings is the JACK
// server probed. An unreadable table or an unknown driver is an error (one line, without
// prefix).
std::expected<PlatformConfig, std::string> read_platform_config();

// Any thread: the driver the settings choose now, probing libjack's default server
// (quietly, never starting one) when neither setting is given. For a process that must
// know the platform's choice without setting the platform up (the desktop shell).
std::expected<Driver, std::string> chosen_driver();

}  // namespace tarvik_platform::sim_audio
