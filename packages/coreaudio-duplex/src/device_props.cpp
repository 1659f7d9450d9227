/*
 * Reads properties of audio objects and sorts each outcome into a value, unknown or an error.
 * Fixed-size values are read in one call. Lists of variable length go through read_bytes, and the
 * channel counts and the stream latency are then picked out of its bytes. Each read checks for a
 * vanished object first, because the general failure check after it turns every other bad status
 * into unknown.
 */
#include "device_props.hpp"

#include <cstring>
#include <limits>

namespace tarvik_coreaudio_duplex::device_props {

Read<std::vector<std::uint8_t>> read_bytes(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                           const std::string& step) {
  UInt32 announced = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(id, &address, 0, nullptr, &announced);
  if (is_vanished(status)) return std::unexpected(AggregateError::core_audio(step, status));
  if (status != noErr || announced == 0) return std::nullopt;
  // Whole 64-bit words, so the buffer is aligned for any structure read out of it.
  std::vector<std::uint64_t> words((static_cast<std::size_t>(announced) + 7) / 8, 0);
  // The HAL is told the announced size, not the rounded capacity: 12 announced bytes get (12 + 7)
  // / 8 = 2 words, or 16 bytes, but only 12 are offered. The call then replaces got with the
  // number of bytes written.
  UInt32 got = announced;
  status = AudioObjectGetPropertyData(id, &address, 0, nullptr, &got, words.data());
  if (is_vanished(status)) return std::unexpected(AggregateError::core_audio(step, status));
  // The property can change between the two calls, so a shorter result is accepted. A size above
  // the announced one is refused, as the copy below could read past the buffer.
  if (status != noErr || got == 0 || got > announced) return std::nullopt;
  std::vector<std::uint8_t> bytes(got);
  std::memcpy(bytes.data(), words.data(), got);
  return bytes;
}

Read<std::uint32_t> read_u32(AudioObjectID id, const AudioObjectPropertyAddress& address,
                             const std::string& step) {
  std::uint32_t value = 0;
  UInt32 size = sizeof value;
  const OSStatus status = AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &value);
  if (is_vanished(status)) return std::unexpected(AggregateError::core_audio(step, status));
  if (status != noErr || size != sizeof value) return std::nullopt;
  return value;
}

Read<std::string> device_uid(AudioObjectID id, const std::string& step) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  CFStringRef uid = nullptr;
  UInt32 size = sizeof uid;
  const OSStatus status = AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &uid);
  // The caller must release the string this property returns. Taking ownership before the checks
  // releases it on every return path, and keeps it alive while cf_text reads it.
  CfRef owned(status == noErr ? uid : nullptr);
  if (is_vanished(status)) return std::unexpected(AggregateError::core_audio(step, status));
  if (status != noErr || size != sizeof uid || uid == nullptr) return std::nullopt;
  return cf_text(uid);
}

namespace {

Read<std::uint32_t> channel_count(AudioObjectID id, AudioObjectPropertyScope scope, const std::string& step) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, scope,
                                           kAudioObjectPropertyElementMain};
  auto bytes = read_bytes(id, address, step);
  if (!bytes) return std::unexpected(bytes.error());
  // Under 8 bytes there is not even a complete head, so the count is unknown. A complete list with
  // no buffers gives a known 0.
  if (!*bytes || (*bytes)->size() < 8) return std::nullopt;
  const auto& b = **bytes;
  std::uint32_t count = 0;
  std::memcpy(&count, b.data(), sizeof count);
  // An AudioBufferList: 8-byte head, then 16 bytes per AudioBuffer; only what was returned counts.
  const std::size_t held = (b.size() - 8) / 16;
  // The list's own count is not allowed to reach past the data. With 40 bytes returned, held is
  // (40 - 8) / 16 = 2, so a count of 3 still reads only two buffers.
  const std::size_t buffers = std::min<std::size_t>(count, held);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < buffers; ++i) {
    std::uint32_t channels = 0;
    // The channel number is the first field of each buffer entry. Entry 1, for example, starts at
    // byte 8 + 16 = 24.
    std::memcpy(&channels, b.data() + 8 + i * 16, sizeof channels);
    // Clamped at every step, so the 64-bit sum never exceeds two 32-bit maxima and the final cast
    // loses nothing.
    sum = std::min<std::uint64_t>(sum + channels, std::numeric_limits<std::uint32_t>::max());
  }
  return static_cast<std::uint32_t>(sum);
}

}  // namespace

Read<std::uint32_t> output_channel_count(AudioObjectID id) {
  return channel_count(id, kAudioObjectPropertyScopeOutput, "read output stream configuration");
}

Read<std::uint32_t> input_channel_count(AudioObjectID id) {
  return channel_count(id, kAudioObjectPropertyScopeInput, "read input stream configuration");
}

// Takes two reads: the device's list of output streams, then the latency from the first stream. An
// empty list gives unknown. If the stream vanishes between the reads, the second one returns the
// error.
Read<std::uint32_t> first_output_stream_latency(AudioObjectID id) {
  const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMain};
  auto bytes = read_bytes(id, streams, "read output stream list");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes || (*bytes)->size() < sizeof(AudioStreamID)) return std::nullopt;
  AudioStreamID first = 0;
  std::memcpy(&first, (*bytes)->data(), sizeof first);
  // The latency is asked of the stream object, not the device, which is why the scope changes from
  // output to global.
  const AudioObjectPropertyAddress latency{kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  return read_u32(first, latency, "read stream latency");
}

}  // namespace tarvik_coreaudio_duplex::device_props
