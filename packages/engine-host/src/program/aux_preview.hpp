// Aux previews: a registered source played from an offset to its end, at unity gain,
// straight into the output, in a bank of four voices on the audio thread. Voices that
// play to their end are written to an end log that the pump turns into
// "aux-preview-ended" events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "host_error.hpp"
#include "payload.hpp"
#include "preview_rings.hpp"
#include "render_share.hpp"

namespace tarvik_engine_host::aux_preview {

inline constexpr std::size_t kVoices = 4;
inline constexpr std::size_t kEndLogEntries = render_share::kAuxEndLogEntries;
// At most this many ends are published per pump tick (the newest ones).
inline constexpr std::uint32_t kEndsPerTick = 4;

struct AuxVoice {
  preview::SharedSource source;  // occupied exactly when set
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  std::uint64_t age = 0;
  std::uint32_t number = 0;
};

class AuxBank {
 public:
  // Audio thread: applies AuxPlay or AuxStop (other kinds: nothing). Returns the source
  // reference the bank let go of (a displaced or stopped voice's), for the caller to hand
  // back. Displaced and stopped voices log no end.
  preview::SharedSource dispatch(const preview::PreviewCommand& command) noexcept;

  // Audio thread: adds the sounding voices into `buffer` (interleaved, `channels` per
  // frame, `sample_count` samples) and ends voices that reach their end, handing their
  // sources back through `returns`. A voice whose source cannot be handed back yet stays
  // at its end and ends in a later block.
  void render_into(std::size_t channels, std::span<float> buffer, std::size_t sample_count,
                   preview::ReturnPath& returns) noexcept;

  // Audio thread (the preview contract: its connection thread): ends the first voice
  // numbered `number` as if it had played to its end. False when no voice has the
  // number or its source cannot be handed back now.
  bool retire(std::uint32_t number, preview::ReturnPath& returns) noexcept;

  // Audio thread: copies the end log into the share and announces it by the head word.
  void publish_ends(render_share::RenderShare& share) const noexcept;

  const std::array<AuxVoice, kVoices>& voices() const noexcept { return voices_; }
  std::uint32_t end_count() const noexcept { return end_count_; }

 private:
  void end_voice(AuxVoice& voice, preview::ReturnPath& returns) noexcept;

  std::array<AuxVoice, kVoices> voices_{};
  std::uint64_t serial_ = 0;
  std::array<std::uint64_t, kEndLogEntries> end_log_{};
  std::uint32_t end_count_ = 0;
  std::uint32_t last_ended_ = 0;
};

// What `resolve_aux` plays: the source, the start frame and the end frame (its length).
struct AuxWindow {
  preview::SharedSource source;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// A source as the source store describes it for an aux preview.
struct AuxSource {
  preview::SharedSource source;
  double sample_rate = 0.0;
  std::uint64_t frames = 0;
};

// Connection thread: the window to play of source `source_id` found in the source store
// (`found`, none when unknown), starting `offset_seconds` in, on a device at
// `device_rate` Hz. Unknown sources and sources at another rate are refused; sources are
// never resampled.
std::expected<AuxWindow, transport_clock::HostError> resolve_aux(std::string_view source_id,
                                                                 const std::optional<AuxSource>& found,
                                                                 std::uint32_t device_rate,
                                                                 double offset_seconds);

// Any thread: the number of "aux-{n}" ("aux-", optional "+", decimal digits, at most
// 4294967295); none for any other text.
std::optional<std::uint32_t> parse_aux_preview_id(std::string_view text);

// Pump: the aux numbers of the ends logged since `last` (at most the 4 newest, oldest
// first); advances `last`. Entries already overwritten by later ends are skipped.
struct AuxEnds {
  std::array<std::uint32_t, kEndsPerTick> numbers{};
  std::size_t count = 0;
};
AuxEnds collect_aux_preview_ends(const render_share::RenderShare& share, std::uint32_t& last) noexcept;

// Pump: {"type":"aux-preview-ended","id":"aux-{n}"}.
payload::Payload aux_preview_ended_event(std::uint32_t number);

// Pump, every tick: publishes an "aux-preview-ended" event for each new end through
// `outbound.publish(payload)`.
template <class Outbound>
void publish_aux_preview_ends(Outbound& outbound, const render_share::RenderShare& share,
                              std::uint32_t& last) {
  const AuxEnds ends = collect_aux_preview_ends(share, last);
  for (std::size_t i = 0; i < ends.count; ++i) {
    outbound.publish(aux_preview_ended_event(ends.numbers[i]));
  }
}

}  // namespace tarvik_engine_host::aux_preview
