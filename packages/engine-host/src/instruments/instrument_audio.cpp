// Audio thread: the instrument instance's per-block entry points.
#include <type_traits>

#include "instrument.hpp"

namespace tarvik_engine_host::instrument {

void InstrumentState::invalidate(bool hard) noexcept {
  ++invalidations_;
  if (hard) {
    ++hard_invalidations_;
    for (auto& channel : synth_held_) {
      channel.fill(0);
    }
    ora_held_.fill(0);
    preview_active_ = false;
  }
}

void InstrumentState::dispatch_preview(const preview::PreviewCommand& command,
                                       const std::optional<ora_params::OraSnapshot>& ora) noexcept {
  const bool applied = std::visit(
      [&](const auto& c) noexcept -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, preview::SynthNoteOn>) {
          ++synth_held_[c.channel & 15U][c.key & 127U];
          return true;
        } else if constexpr (std::is_same_v<T, preview::SynthNoteOff>) {
          auto& held = synth_held_[c.channel & 15U][c.key & 127U];
          if (held > 0) {
            --held;
          }
          return true;
        } else if constexpr (std::is_same_v<T, preview::OraNoteOn>) {
          if (!ora) {
            return false;
          }
          ++ora_held_[c.key & 127U];
          return true;
        } else if constexpr (std::is_same_v<T, preview::OraNoteOff>) {
          if (!ora || ora_held_[c.key & 127U] == 0) {
            return false;
          }
          --ora_held_[c.key & 127U];
          return true;
        } else if constexpr (std::is_same_v<T, preview::DrumHit>) {
          ++drum_hits_;
          return true;
        } else if constexpr (std::is_same_v<T, preview::StopAll>) {
          for (auto& channel : synth_held_) {
            channel.fill(0);
          }
          ora_held_.fill(0);
          return true;
        } else {
          return false;  // aux commands and hand-backs are not instrument commands
        }
      },
      command.kind);
  if (applied) {
    ++applied_;
    preview_active_ = true;
  }
}

}  // namespace tarvik_engine_host::instrument
