/*
 * Turns sequencer events into whole MIDI messages. System-exclusive chunks are gathered byte by
 * byte across calls, while other events go through ALSA's codec in a single step.
 */
#include "alsa_decode.hpp"

#include <array>
#include <new>

namespace tarvik_platform::midi_input {

AlsaMessageDecoder::AlsaMessageDecoder() {
  if (snd_midi_event_new(16, &codec_) < 0) throw std::bad_alloc();
  // Turns running status off, so each decoded message carries its own status byte.
  snd_midi_event_no_status(codec_, 1);
}

AlsaMessageDecoder::~AlsaMessageDecoder() { snd_midi_event_free(codec_); }

std::vector<std::vector<std::uint8_t>> AlsaMessageDecoder::feed(const snd_seq_event_t& event) {
  std::vector<std::vector<std::uint8_t>> out;
  if (event.type == SND_SEQ_EVENT_SYSEX) {
    if ((event.flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE) return out;
    const auto* data = static_cast<const std::uint8_t*>(event.data.ext.ptr);
    if (data == nullptr) return out;
    for (std::size_t i = 0; i < event.data.ext.len; ++i) {
      const std::uint8_t b = data[i];
      // A new start byte drops any unfinished message.
      if (b == 0xF0) {
        sysex_.clear();
        in_sysex_ = true;
      }
      if (!in_sysex_) continue;
      // A message of exactly kSysexLimit bytes still passes; one byte more discards it, and the
      // rest is skipped until the next 0xF0.
      if (sysex_.size() >= kSysexLimit) {
        sysex_.clear();
        in_sysex_ = false;
        continue;
      }
      sysex_.push_back(b);
      if (b == 0xF7) {
        in_sysex_ = false;
        out.push_back(std::move(sysex_));
        sysex_.clear();
      }
    }
    return out;
  }
  std::array<unsigned char, 16> buffer{};
  snd_midi_event_reset_decode(codec_);
  const long n = snd_midi_event_decode(codec_, buffer.data(), static_cast<long>(buffer.size()), &event);
  // Zero or a negative result means the event has no MIDI form, so nothing is returned.
  if (n > 0) out.emplace_back(buffer.begin(), buffer.begin() + n);
  return out;
}

}  // namespace tarvik_platform::midi_input
