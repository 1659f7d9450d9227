/*
 * Forwards logged beats by serial: the caller's last seen serial is compared with the head's, and
 * the gap is read from a ring of entries.
 */
#include "metronome_beats.hpp"

#include <algorithm>

namespace tarvik_engine_host::metronome_beats {

payload::Payload metronome_beat_event(std::uint16_t beat) {
  return payload::Payload::object(
      {{"type", "metronome-beat"}, {"beat", static_cast<double>(beat)}, {"isDownbeat", beat == 0}});
}

std::uint32_t current_serial(const metronome::BeatLogShare& share) noexcept {
  return static_cast<std::uint32_t>(share.head.load(std::memory_order_acquire) >> 32);
}

void publish_metronome_beats(const std::function<void(payload::Payload)>& publish,
                             const metronome::BeatLogShare& share, std::uint32_t& last) {
  const std::uint32_t head = current_serial(share);
  if (head == last) return;
  // Unsigned subtraction survives wraparound: head 2 after last 4294967295 gives 3.
  const std::uint32_t k = std::min<std::uint32_t>(head - last, kMaxBeatsPerTick);
  // Beats beyond the cap are dropped for good: from 5 to 20, only 13 to 20 are considered.
  last = head;
  for (std::uint32_t i = k; i > 0; --i) {
    const std::uint32_t c = head - i + 1;
    const std::uint64_t entry = share.log[c % metronome::kBeatLogEntries].load(std::memory_order_relaxed);
    if (static_cast<std::uint32_t>(entry >> 32) != c) continue;  // overwritten meanwhile
    publish(metronome_beat_event(static_cast<std::uint16_t>(entry & 0xffffu)));
  }
}

}  // namespace tarvik_engine_host::metronome_beats
