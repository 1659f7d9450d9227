// The duplex path of an audio connection: probing the input and output devices into one
// duplex device (the device itself, or a private aggregate of two), opening the duplex
// unit over the connection's render object, and the whole duplex attempt of a
// connection's bring-up (`try_open`). Everything here runs on the connection thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio_wiring.hpp"
#include "capture_callback.hpp"
#include "capture_stream.hpp"
#include "duplex_callback.hpp"
#include "duplex_device.hpp"
#include "duplex_refusal.hpp"
#include "duplex_render.hpp"
#include "instrument_mount.hpp"

namespace tarvik_engine_host::duplex_audio {

using duplex_refusal::DuplexRefusal;
using duplex_refusal::DuplexShape;

// The frames the unit is asked for.
inline constexpr std::uint32_t kWishFrames = 128;

// The UIDs named on the command line (always both).
struct RequestedUids {
  std::string input;
  std::string output;
};

struct Probe {
  DuplexShape shape;
  tarvik_coreaudio_duplex::DuplexDevice device;  // owns the aggregate, when there is one
  std::uint32_t sample_rate = 0;
  std::uint16_t render_channels = 0;  // what the connection renders
  std::uint16_t unit_channels = 0;    // what the duplex device has
  std::uint32_t input_channels = 0;   // the duplex device's input channels (0: not reported)
};

// A running unit as the connection keeps it.
struct DuplexHandle {
  tarvik_coreaudio_duplex::DuplexStream stream;
  tarvik_coreaudio_duplex::LatencyTerms terms;
  std::shared_ptr<duplex_render::LatencyCell> latency;
};

// A refused open, with the callback handed back to the caller.
struct OpenRefusal {
  DuplexRefusal refusal;
  std::unique_ptr<tarvik_coreaudio_duplex::DuplexCallback> callback;
};

// Any nominal rate as the unit's rate: rounded half away from zero, capped at the
// largest u32; 0 when not finite or below 1.
std::uint32_t whole_rate(double rate) noexcept;

// Resolves the devices (the defaults, or the requested UIDs), pairs them into one
// duplex device and reads its rate and output channels.
std::expected<Probe, DuplexRefusal> probe(const std::optional<RequestedUids>& requested);

// Opens the unit over the probed device with `callback`, checks its rate and width and
// stores the total output latency (or 0) into `latency`.
std::expected<DuplexHandle, OpenRefusal> open_callback(
    Probe probe, std::unique_ptr<tarvik_coreaudio_duplex::DuplexCallback> callback,
    std::shared_ptr<duplex_render::LatencyCell> latency);

// Builds the connection's `DuplexRender` (a fresh latency cell, the R x 2048 scratch)
// and opens it; the render object is dropped on refusal.
std::expected<DuplexHandle, DuplexRefusal> open(Probe probe, std::shared_ptr<render_share::RenderShare> share,
                                                render::RenderState state, capture::CaptureCallback capture,
                                                std::optional<instrument_mount::PreparedBank> bank,
                                                std::shared_ptr<const instrument_mount::Mounter> mounter);

// A connection running duplex. `wired.state` has moved into the unit's render object.
struct RunningDuplex {
  DuplexHandle handle;
  DuplexShape shape;
  audio_wiring::Wired wired;
  capture_stream::AttachedCapture capture;
  std::uint32_t sample_rate = 0;
  std::uint16_t render_channels = 0;
};
struct NotDuplex {};
struct DuplexFatal {
  std::string text;
};
using TryOpen = std::variant<NotDuplex, DuplexFatal, RunningDuplex>;

// The duplex attempt of a bring-up: not duplex (silently when off; otherwise after the
// fallback line naming `layer_word`), the fatal wiring fault, or the running connection.
TryOpen try_open(bool duplex, bool tone, const std::optional<instrument_mount::PreparedBank>& bank,
                 const std::optional<RequestedUids>& requested, std::shared_ptr<const instrument_mount::Mounter> mounter,
                 std::string_view layer_word);

}  // namespace tarvik_engine_host::duplex_audio
