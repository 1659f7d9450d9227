/*
 * Turns a source and an offset in seconds into a frame window, converts between "aux-{n}" ids and
 * numbers, and reads ended previews back from the render share. The end log is followed by a
 * running count: the caller keeps the last count it saw and passes it in on each tick, and the
 * difference tells how many ends are new. Each number collected then becomes one event.
 */
#include "aux_preview.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "saturate.hpp"
#include "text.hpp"

namespace tarvik_engine_host::aux_preview {

std::expected<AuxWindow, transport_clock::HostError> resolve_aux(std::string_view source_id,
                                                                 const std::optional<AuxSource>& found,
                                                                 std::uint32_t device_rate,
                                                                 double offset_seconds) {
  using transport_clock::HostError;
  if (!found) {
    return std::unexpected(HostError::message("Unknown source: " + std::string(source_id)));
  }
  // Written as "not within" so that a NaN rate is refused too.
  const double rate = found->sample_rate;
  if (!(std::fabs(rate - static_cast<double>(device_rate)) <= 0x1p-52)) {
    return std::unexpected(HostError::message(
        "preview.playAux refuses source " + std::string(source_id) + " at " +
        tarvik_common::text::message_number(rate) + " Hz on a " + std::to_string(device_rate) +
        " Hz device: rate-mismatched sources are refused, not resampled"));
  }
  std::uint64_t start = 0;
  // A NaN, infinite, zero or negative offset starts at frame 0.
  if (std::isfinite(offset_seconds) && offset_seconds > 0.0) {
    // 1.5 s at 48000 Hz is frame 72000; in a source of 60000 frames the start is clamped to 60000,
    // which gives an empty window.
    start = std::min(tarvik_common::saturate::to_int<std::uint64_t>(std::floor(offset_seconds * rate)),
                     found->frames);
  }
  return AuxWindow{found->source, start, found->frames};
}

std::optional<std::uint32_t> parse_aux_preview_id(std::string_view text) {
  constexpr std::string_view kPrefix = "aux-";
  if (!text.starts_with(kPrefix)) {
    return std::nullopt;
  }
  text.remove_prefix(kPrefix.size());
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value stays far below the 64-bit limit however long the text
    // is. Leading zeros are accepted.
    if (value > 0xffff'ffffULL) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

AuxEnds collect_aux_preview_ends(const render_share::RenderShare& share, std::uint32_t& last) noexcept {
  AuxEnds ends;
  const auto head = static_cast<std::uint32_t>(share.aux_end_head() >> 32);
  if (head == last) {
    return ends;
  }
  // Unsigned subtraction stays right when the count wraps: from last 4294967295 to head 1 is 2
  // ends.
  const std::uint32_t k = std::min<std::uint32_t>(head - last, kEndsPerTick);
  last = head;
  for (std::uint32_t i = 0; i < k; ++i) {
    // With last 3 and head 10, k is 4 and c runs through 7, 8, 9 and 10; ends 4 to 6 are passed
    // over for good, since last is already 10.
    const std::uint32_t c = head - k + 1 + i;
    const std::uint64_t entry = share.aux_end_log_entry(c % kEndLogEntries);
    // The upper half of an entry holds the count it was written for; a mismatch means the slot now
    // belongs to another end.
    if (static_cast<std::uint32_t>(entry >> 32) == c) {
      ends.numbers[ends.count++] = static_cast<std::uint32_t>(entry & 0xffff'ffffU);
    }
  }
  return ends;
}

payload::Payload aux_preview_ended_event(std::uint32_t number) {
  return payload::Payload::object({{"type", "aux-preview-ended"}, {"id", "aux-" + std::to_string(number)}});
}

}  // namespace tarvik_engine_host::aux_preview
