// Sequencer events made from fuzzed bytes, decoded one after another by one decoder: every
// message it gives is whole (a system-exclusive one runs from 0xF0 to 0xF7).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alsa_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvik_platform::midi_input::AlsaMessageDecoder decoder;
  std::size_t at = 0;
  while (at + 2 <= size) {
    snd_seq_event_t event{};
    event.type = data[at];
    const std::size_t take = data[at + 1] % 64;
    at += 2;
    std::vector<std::uint8_t> payload(data + at, data + std::min(size, at + take));
    at += payload.size();
    if (event.type == SND_SEQ_EVENT_SYSEX) {
      event.flags = SND_SEQ_EVENT_LENGTH_VARIABLE;
      event.data.ext.len = static_cast<unsigned>(payload.size());
      event.data.ext.ptr = payload.data();
    } else {
      std::memcpy(&event.data, payload.data(), std::min(payload.size(), sizeof(event.data)));
    }
    for (const auto& message : decoder.feed(event)) {
      if (message.empty()) std::abort();
      if (message.front() == 0xF0 && message.back() != 0xF7) std::abort();
    }
  }
  return 0;
}
