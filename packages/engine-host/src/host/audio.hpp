// The audio side of the engine host: the start-up probe of the default output device,
// the fault type of audio mode, and the bring-up, serving and teardown of one
// audio-mode connection on its devices (the duplex unit when it can be opened, else a
// platform output stream, with capture, the devices surface and the device-change
// watch).
//
// The devices are those of the platform's audio stand-ins, configured by their own
// settings (README, platform configuration); the engine host reads no setting itself.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "audio_devices.hpp"
#include "clock.hpp"
#include "instrument_bank.hpp"
#include "link.hpp"
#include "websocket.hpp"

namespace tarvik_engine_host::asset_library {
class AssetLibrary;
}

namespace tarvik_engine_host::audio {

// Why the start-up probe or the audio side of an audio-mode connection failed.
class AudioFault {
 public:
  struct NoOutputDevice {
    bool operator==(const NoOutputDevice&) const = default;
  };
  struct InstrumentBank {
    std::string text;
    bool operator==(const InstrumentBank&) const = default;
  };
  struct Device {
    std::string text;
    bool operator==(const Device&) const = default;
  };
  struct Link {
    link::LinkFault fault;
    bool operator==(const Link&) const = default;
  };
  using Value = std::variant<NoOutputDevice, InstrumentBank, Device, Link>;

  AudioFault(NoOutputDevice v) : value_(v) {}            // NOLINT(google-explicit-constructor)
  AudioFault(InstrumentBank v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  AudioFault(Device v) : value_(std::move(v)) {}          // NOLINT(google-explicit-constructor)
  AudioFault(Link v) : value_(std::move(v)) {}            // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }
  // The alternative's name followed by the carried value in parentheses, texts quoted
  // and escaped: NoOutputDevice, InstrumentBank("..."), Device("..."), Link(Closed).
  std::string text() const;
  std::string message() const { return text(); }
  bool operator==(const AudioFault&) const = default;

 private:
  Value value_;
};

// The default output device with its default output configuration.
struct OutputDevice {
  tarvik_platform::audio_devices::Device device;
  tarvik_platform::audio_devices::SupportedConfig config;
};

// Any thread: the default output device of `host` and its default output configuration:
// NoOutputDevice without a default output device, Device with the layer's error in its
// debug form when the configuration cannot be read.
std::expected<OutputDevice, AudioFault> output_device(const tarvik_platform::audio_devices::Host& host);
// The same on the platform's default host.
std::expected<OutputDevice, AudioFault> output_device();

// Start-up thread: `output_device` without the device: success or the fault. Opens no
// stream.
std::expected<void, AudioFault> probe_output_device();

// Start-up thread: why the platform's audio stand-ins came up without devices (an
// unreadable device table, an unknown driver, an unreachable JACK server), if they did.
std::optional<std::string> platform_configuration_error();

// Any thread: which devices the audio platform serves and how they were chosen (a
// setting, or without one the start-up probe of the JACK server).
std::string platform_choice_text();

// Connection thread: serves one audio-mode connection on the accepted stream and
// returns when it has ended and its devices are torn down. Bring-up: the duplex attempt
// (or the separate output stream), the program installer, the transport pump, capture,
// the devices surface and the device-change watch; then the serving loop; then the
// teardown lines in order (output latency or the duplex teardown, the capture buffer
// when a capture ran, the dropped events). A fault before serving closes the stream
// without a handshake; a peer's plain close is a normal end.
std::expected<void, AudioFault> serve_audio_connection_prepared(
    tarvik_platform::websocket::Socket stream, std::shared_ptr<const clock::MonotonicClock> clock, bool tone,
    std::optional<instrument_bank::PreparedBank> bank, std::optional<std::filesystem::path> audio_cache_root,
    bool duplex, std::optional<std::pair<std::string, std::string>> device_uids,
    std::shared_ptr<asset_library::AssetLibrary> library);

}  // namespace tarvik_engine_host::audio
