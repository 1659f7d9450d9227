/*
 * Turns the stored kind and operands of a shape or refusal into printed text, and reduces two
 * device lookups to one pair or one refusal. A refusal made while pairing carries its wording in
 * its kind and detail, so the fallback line can embed it later without knowing which step failed.
 * Nothing here keeps state or touches a device.
 */
#include "duplex_refusal.hpp"

namespace tarvik_engine_host::duplex_refusal {

std::string DuplexShape::text() const {
  if (one_) return "one device selected for both input and output (" + input_ + ")";
  return "a private aggregate of input " + input_ + " and output " + output_;
}

std::string DuplexRefusal::text() const {
  switch (kind_) {
    case Kind::NoDefaultInput:
      return "this host has no default input device";
    case Kind::NoDefaultOutput:
      return "this host has no default output device";
    case Kind::InputUnavailable:
      return "the named input device UID " + detail_ + " is unavailable";
    case Kind::OutputUnavailable:
      return "the named output device UID " + detail_ + " is unavailable";
    case Kind::SharedUid:
      return "the selected input and output are two devices reporting one UID (" + detail_ +
             "), which an aggregate cannot be described from";
    case Kind::Unprepared:
      return "the duplex device could not be prepared: " + detail_;
    case Kind::NoSampleRate:
      return "the device reported no usable sample rate";
    case Kind::NoOutputChannels:
      return "the device reported no usable output channels";
    case Kind::RateMismatch:
      return "the unit opened at " + std::to_string(a_) + " Hz where the device reported " + std::to_string(b_) +
             " Hz";
    // Leaves the switch for the return below it, which reads a_ as the opened count and b_ as the
    // reported one: channel_mismatch(1, 2) gives "the unit opened 1 output channel(s) where the
    // device reported 2". A new kind without its own case would also end up with that channel
    // text.
    case Kind::ChannelMismatch:
      break;
  }
  return "the unit opened " + std::to_string(a_) + " output channel(s) where the device reported " +
         std::to_string(b_);
}

std::expected<std::pair<DeviceRef, DeviceRef>, DuplexRefusal> resolve_duplex_pair(
    const tarvik_coreaudio_duplex::default_devices::Lookup& input,
    const tarvik_coreaudio_duplex::default_devices::Lookup& output, DuplexRefusal input_placeholder,
    DuplexRefusal output_placeholder) {
  // A lookup has two layers: an outer error when the query failed, and an empty inner value when
  // no device was found. The error must be tested first, because input->has_value() may only be
  // read on a successful lookup. Input is settled before output, so if both fail only the input is
  // reported.
  if (!input) return std::unexpected(DuplexRefusal::unprepared(input.error().text()));
  if (!input->has_value()) return std::unexpected(std::move(input_placeholder));
  if (!output) return std::unexpected(DuplexRefusal::unprepared(output.error().text()));
  if (!output->has_value()) return std::unexpected(std::move(output_placeholder));
  return std::pair{**input, **output};
}

std::string fallback_line(const DuplexRefusal& refusal, std::string_view layer_word) {
  // SharedUid also carries a UID but is left out, so just the two unavailable kinds add the ending
  // about requested UIDs; no_default_input() stops at "instead".
  const bool named = refusal.kind() == DuplexRefusal::Kind::InputUnavailable ||
                     refusal.kind() == DuplexRefusal::Kind::OutputUnavailable;
  return "--duplex is not running this connection (" + refusal.text() + "); the two-stream " +
         std::string(layer_word) + " path is playing and recording instead" +
         (named ? ", over the system default input and output devices rather than the requested UIDs" : "");
}

std::string duplex_teardown_notice(std::uint32_t granted_frames, std::uint32_t sample_rate,
                                   const tarvik_coreaudio_duplex::LatencyTerms& terms, std::uint64_t refused_blocks) {
  return "duplex granted " + std::to_string(granted_frames) +
         " frames, covering both directions because it is one callback; " + terms.sentence(sample_rate) + " [" +
         terms.display() + "]; " + std::to_string(refused_blocks) + " refused block(s)";
}

}  // namespace tarvik_engine_host::duplex_refusal
