/*
 * Holds the small conversions around capture: mode text to a mode, mode and input channels to a
 * take's width, and a fault to its message.
 */
#include "capture.hpp"

#include "recording_take.hpp"

namespace tarvik_engine_host::capture {

std::optional<ChannelMode> parse_channel_mode(std::string_view text) noexcept {
  if (text == "stereo") return ChannelMode::Stereo;
  if (text == "input1") return ChannelMode::Input1;
  if (text == "input2") return ChannelMode::Input2;
  return std::nullopt;
}

std::uint64_t take_width(ChannelMode mode, std::uint64_t input_channels) noexcept {
  // Stereo on a one-channel input gives 1, and so does an input count of 0.
  return mode != ChannelMode::Stereo || input_channels < 2 ? 1 : 2;
}

std::string CaptureFault::display() const {
  if (std::holds_alternative<NoInputDevice>(value_)) return "No default audio input device";
  if (const Open* o = std::get_if<Open>(&value_)) return o->message;
  return std::get<Refused>(value_).message;
}

}  // namespace tarvik_engine_host::capture
