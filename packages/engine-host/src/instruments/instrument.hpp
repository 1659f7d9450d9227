// One instrument instance of a connection (a SoundFont synthesiser, an "ora" lane and a
// drum sampler), rendered by the audio thread; the connection's pool holds 16.
//
// Stand-in until the instruments land: the instance keeps the preview bookkeeping of
// `dispatch_preview` (keys held by preview, the preview-active flag) and counts
// invalidations; it produces no sound and holds no sample.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ora_params.hpp"
#include "preview_command.hpp"

namespace tarvik_engine_host::instrument {

inline constexpr std::size_t kPoolSize = 16;

class InstrumentState {
 public:
  // Audio thread: marks the instance for resynchronisation with its feed at its next
  // render; `hard` also drops its voices.
  void invalidate(bool hard) noexcept;

  // Audio thread: applies one note preview command (aux commands and hand-backs are
  // ignored). `ora` is the "ora" snapshot of the instance's lane, when it has one.
  void dispatch_preview(const preview::PreviewCommand& command,
                        const std::optional<ora_params::OraSnapshot>& ora) noexcept;

  // Audio thread: whether preview voices still sound.
  bool preview_active() const noexcept { return preview_active_; }

  // Tests and diagnostics.
  std::uint32_t held_synth_keys(std::uint8_t channel, std::uint8_t key) const noexcept {
    return synth_held_[channel & 15U][key & 127U];
  }
  std::uint32_t held_ora_keys(std::uint8_t key) const noexcept { return ora_held_[key & 127U]; }
  std::uint64_t drum_hits() const noexcept { return drum_hits_; }
  std::uint64_t applied_commands() const noexcept { return applied_; }
  std::uint64_t invalidations() const noexcept { return invalidations_; }
  std::uint64_t hard_invalidations() const noexcept { return hard_invalidations_; }

 private:
  std::array<std::array<std::uint32_t, 128>, 16> synth_held_{};
  std::array<std::uint32_t, 128> ora_held_{};
  std::uint64_t drum_hits_ = 0;
  std::uint64_t applied_ = 0;
  std::uint64_t invalidations_ = 0;
  std::uint64_t hard_invalidations_ = 0;
  bool preview_active_ = false;
};

}  // namespace tarvik_engine_host::instrument
