// Device property reads of the duplex path. A read is an error only when the device or
// object has vanished ('!dev', '!obj'); every other failure, wrong size or missing value
// is unknown (an empty optional), and the caller decides what that means.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "hal.hpp"

namespace tarvik_coreaudio_duplex::device_props {

template <typename T>
using Read = std::expected<std::optional<T>, AggregateError>;

// Control thread: the raw bytes of a property: asks the size first, reads into a
// zero-filled buffer of whole 64-bit words, accepts 1 .. announced bytes (the result is
// cut to what was returned).
Read<std::vector<std::uint8_t>> read_bytes(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                           const std::string& step);

// Control thread: a 4-byte property read with exactly 4 bytes returned.
Read<std::uint32_t> read_u32(AudioObjectID id, const AudioObjectPropertyAddress& address,
                             const std::string& step);

// Control thread: the device's UID ('uid ').
Read<std::string> device_uid(AudioObjectID id, const std::string& step);

// Control thread: the sum of mNumberChannels over the output 'slay' buffers (saturating);
// may be 0.
Read<std::uint32_t> output_channel_count(AudioObjectID id);
// Control thread: the same over the input 'slay' buffers.
Read<std::uint32_t> input_channel_count(AudioObjectID id);

// Control thread: the latency ('ltnc') of the first output stream.
Read<std::uint32_t> first_output_stream_latency(AudioObjectID id);

}  // namespace tarvik_coreaudio_duplex::device_props
