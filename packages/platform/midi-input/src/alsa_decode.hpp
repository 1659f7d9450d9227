// Turns ALSA sequencer events into complete MIDI messages: channel and system messages
// through ALSA's own event decoder (no running status), system-exclusive data gathered
// from its chunks until the closing 0xF7.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <vector>

namespace tarvik_platform::midi_input {

inline constexpr std::size_t kSysexLimit = 1 << 20;

class AlsaMessageDecoder {
 public:
  AlsaMessageDecoder();
  ~AlsaMessageDecoder();
  AlsaMessageDecoder(const AlsaMessageDecoder&) = delete;
  AlsaMessageDecoder& operator=(const AlsaMessageDecoder&) = delete;

  // The complete messages this event ends, in order: none for an event that is not MIDI
  // or a chunk of a system-exclusive message still open. A dump beyond 1 MiB is discarded.
  std::vector<std::vector<std::uint8_t>> feed(const snd_seq_event_t& event);

 private:
  snd_midi_event_t* codec_ = nullptr;
  std::vector<std::uint8_t> sysex_;
  bool in_sysex_ = false;
};

}  // namespace tarvik_platform::midi_input
