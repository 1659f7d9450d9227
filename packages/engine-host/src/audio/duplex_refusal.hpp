// What a duplex connection runs over (`DuplexShape`), every reason it cannot run duplex
// (`DuplexRefusal`), the pairing of the input and output lookups, and the lines printed
// when a duplex attempt falls back or a unit is torn down.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "default_devices.hpp"
#include "duplex_device.hpp"

namespace tarvik_engine_host::duplex_refusal {

using tarvik_coreaudio_duplex::DeviceRef;

class DuplexShape {
 public:
  static DuplexShape one_device(std::string uid) { return DuplexShape(uid, uid, true); }
  static DuplexShape aggregate(std::string input_uid, std::string output_uid) {
    return DuplexShape(std::move(input_uid), std::move(output_uid), false);
  }

  bool is_one_device() const noexcept { return one_; }
  // The one device's UID for a one-device shape.
  const std::string& input_uid() const noexcept { return input_; }
  const std::string& output_uid() const noexcept { return output_; }
  // "one device selected for both input and output ({})" or "a private aggregate of
  // input {} and output {}".
  std::string text() const;
  bool operator==(const DuplexShape&) const = default;

 private:
  DuplexShape(std::string input, std::string output, bool one)
      : input_(std::move(input)), output_(std::move(output)), one_(one) {}
  std::string input_;
  std::string output_;
  bool one_;
};

class DuplexRefusal {
 public:
  enum class Kind : std::uint8_t {
    NoDefaultInput = 0,
    NoDefaultOutput = 1,
    InputUnavailable = 2,
    OutputUnavailable = 3,
    SharedUid = 4,
    Unprepared = 5,
    NoSampleRate = 6,
    NoOutputChannels = 7,
    RateMismatch = 8,
    ChannelMismatch = 9,
  };

  static DuplexRefusal no_default_input() { return {Kind::NoDefaultInput, {}, 0, 0}; }
  static DuplexRefusal no_default_output() { return {Kind::NoDefaultOutput, {}, 0, 0}; }
  static DuplexRefusal input_unavailable(std::string uid) { return {Kind::InputUnavailable, std::move(uid), 0, 0}; }
  static DuplexRefusal output_unavailable(std::string uid) {
    return {Kind::OutputUnavailable, std::move(uid), 0, 0};
  }
  static DuplexRefusal shared_uid(std::string uid) { return {Kind::SharedUid, std::move(uid), 0, 0}; }
  static DuplexRefusal unprepared(std::string detail) { return {Kind::Unprepared, std::move(detail), 0, 0}; }
  static DuplexRefusal no_sample_rate() { return {Kind::NoSampleRate, {}, 0, 0}; }
  static DuplexRefusal no_output_channels() { return {Kind::NoOutputChannels, {}, 0, 0}; }
  static DuplexRefusal rate_mismatch(std::uint32_t opened, std::uint32_t reported) {
    return {Kind::RateMismatch, {}, opened, reported};
  }
  static DuplexRefusal channel_mismatch(std::uint32_t opened, std::uint16_t reported) {
    return {Kind::ChannelMismatch, {}, opened, reported};
  }

  Kind kind() const noexcept { return kind_; }
  // The case's text, e.g. "the named input device UID {} is unavailable".
  std::string text() const;
  bool operator==(const DuplexRefusal&) const = default;

 private:
  DuplexRefusal(Kind kind, std::string detail, std::uint32_t a, std::uint32_t b)
      : kind_(kind), detail_(std::move(detail)), a_(a), b_(b) {}
  Kind kind_;
  std::string detail_;
  std::uint32_t a_;
  std::uint32_t b_;
};

// Connection thread: the found pair, or the first refusal: an input lookup error, a
// missing input (its placeholder), an output lookup error, a missing output.
std::expected<std::pair<DeviceRef, DeviceRef>, DuplexRefusal> resolve_duplex_pair(
    const tarvik_coreaudio_duplex::default_devices::Lookup& input,
    const tarvik_coreaudio_duplex::default_devices::Lookup& output, DuplexRefusal input_placeholder,
    DuplexRefusal output_placeholder);

// Any thread: "engine-host: --duplex is not running this connection ({}); the two-stream
// {layer} path is playing and recording instead{}" without the prefix, the requested-UID
// ending only for an unavailable named device.
std::string fallback_line(const DuplexRefusal& refusal, std::string_view layer_word);

// Any thread: the line printed when a duplex unit is torn down (without the prefix).
std::string duplex_teardown_notice(std::uint32_t granted_frames, std::uint32_t sample_rate,
                                   const tarvik_coreaudio_duplex::LatencyTerms& terms, std::uint64_t refused_blocks);

}  // namespace tarvik_engine_host::duplex_refusal
