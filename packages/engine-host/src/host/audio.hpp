// What the engine host core calls in the audio-device layer: the start-up probe of the
// output device, the fault type of audio mode, and the serving of one audio-mode
// connection.
//
// Stand-in: until the audio-device layer exists, the platform is simulated with one
// default stereo 48 kHz output device. Its platform setting, the environment variable
// TARVIK_SIM_AUDIO_DEVICES, is read by this stand-in alone (the engine host reads no
// environment variable): the value "none" simulates a machine without any output device.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// Start-up thread: checks that the platform has a default output device with a default
// output configuration. Opens no stream.
std::expected<void, AudioFault> probe_output_device();

// Connection thread: serves one audio-mode connection on the accepted stream and
// returns when it has ended (arguments in the order of the audio layer's interface).
// Stand-in until audio-mode serving is built: performs the handshake (origin guard,
// 5 s deadline; a failed handshake ends silently) and ends the connection with close
// 1011 and the fault Device("audio-mode serving is not available in this build").
std::expected<void, AudioFault> serve_audio_connection_prepared(
    tarvik_platform::websocket::Socket stream, std::shared_ptr<const clock::MonotonicClock> clock, bool tone,
    std::optional<instrument_bank::PreparedBank> bank, std::optional<std::filesystem::path> audio_cache_root,
    bool duplex, std::optional<std::pair<std::string, std::string>> device_uids,
    std::shared_ptr<asset_library::AssetLibrary> library);

}  // namespace tarvik_engine_host::audio
