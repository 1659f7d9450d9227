// One instrument instance of a connection: a SoundFont synthesiser, an "ora" lane and a
// drum sampler behind the reader of the instance's feed slot. The connection's pool
// holds 16. Built (mounted) on the connection thread; afterwards only the audio thread
// touches it: the render block (`invalidate`, `render_into`, `render_preview_into`), the
// effect bus runner and the preview drain (`dispatch_preview`).
//
// Feed events take effect at the renderers' own 128-frame block starts (up to 127 frames
// late). A resynchronisation after a jump or a new feed only ends notes the feed no longer
// holds open; it never starts a note late.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "drum_sampler.hpp"
#include "instrument_feed_slot.hpp"
#include "instrument_mix.hpp"
#include "ora_lane.hpp"
#include "ora_params.hpp"
#include "preview_command.hpp"
#include "synth.hpp"

namespace tarvik_engine_host::instrument {

inline constexpr std::size_t kPoolSize = 16;

// Renderer kinds, as feeds and previews select them.
inline constexpr std::uint8_t kKindSoundFont = 0;
inline constexpr std::uint8_t kKindDrum = 1;
inline constexpr std::uint8_t kKindOra = 2;

class InstrumentState {
 public:
  // Connection thread: an instance without a synthesiser (its SoundFont renderer is
  // silent) and without an "ora" lane; the drum sampler plays. Tests and instance lists
  // that are only counted use it.
  InstrumentState();

  // Connection thread (allocates): the instance of a mounted synthesiser at `sample_rate`
  // Hz, with a drum sampler and (when the "ora" manifest parsed) an "ora" lane.
  static InstrumentState create(tarvik_soundfont::synth::Synth synth, std::uint32_t sample_rate);

  InstrumentState(InstrumentState&&) noexcept = default;
  InstrumentState& operator=(InstrumentState&&) noexcept = default;

  // Audio thread: soft: every renderer resynchronises with its feed at its next block;
  // hard (a jump): every voice is silenced as well, the synthesiser by All Sound Off on
  // its 16 channels before any event of the new position.
  void invalidate(bool hard) noexcept;

  // Audio thread: adds the instance's sound for the whole frames of `out` (interleaved,
  // `channels` per frame) starting at timeline frame `position`, from the feed of `slot`
  // (nullptr: the instance has no lane) through `route` and the taps. Never clears `out`.
  void render_into(instrument_feed_slot::InstrumentFeedSlot* slot, const instrument_mix::Route& route,
                   const std::optional<ora_params::OraSnapshot>& ora, std::uint64_t position, std::size_t channels,
                   std::span<float> out, const instrument_mix::Taps& track_taps,
                   const instrument_mix::Taps& send_taps) noexcept;

  // Audio thread: the SoundFont renderer. With `preview_only` it renders blocks without
  // applying feed events, and only while the synthesiser has active voices.
  void render_synth_into(bool preview_only, const instrument_mix::Route& route, std::uint64_t position,
                         std::size_t channels, std::span<float> out, const instrument_mix::Taps& track_taps,
                         const instrument_mix::Taps& send_taps) noexcept;

  // Audio thread: applies one preview command (tags 0..5; aux commands and hand-backs are
  // ignored). `ora` is the "ora" snapshot of the instance's lane, when it has one. The
  // command keeps what it owns: recipes are borrowed, a drum sample gets a new reference.
  void dispatch_preview(const preview::PreviewCommand& command,
                        const std::optional<ora_params::OraSnapshot>& ora) noexcept;

  // Audio thread, transport stopped: renders the preview voices of the latest preview
  // kind at position 0 and recomputes the preview-sounding flag from that renderer.
  void render_preview_into(const instrument_mix::Route& route, const std::optional<ora_params::OraSnapshot>& ora,
                           std::size_t channels, std::span<float> out, const instrument_mix::Taps& track_taps,
                           const instrument_mix::Taps& send_taps) noexcept;

  // Audio thread: whether the render block must keep rendering previews while stopped.
  bool preview_sounding() const noexcept { return preview_sounding_; }
  bool preview_active() const noexcept { return preview_sounding_; }

  // Audio thread and tests.
  std::uint8_t held(std::uint8_t key) const noexcept { return held_[key & 127U]; }
  std::uint8_t note_count(std::uint8_t channel, std::uint8_t key) const noexcept {
    return note_counts_[channel & 15U][key & 127U];
  }
  std::uint8_t preview_kind() const noexcept { return preview_kind_; }
  std::uint8_t preview_channel() const noexcept { return preview_channel_; }
  std::uint16_t preview_channel_mask() const noexcept { return preview_channels_; }
  std::uint8_t current_kind() const noexcept { return current_kind_; }
  bool has_synth() const noexcept { return synth_ != nullptr; }
  bool has_ora_lane() const noexcept { return ora_.has_value(); }
  const tarvik_soundfont::synth::Synth* synth() const noexcept { return synth_.get(); }
  const drum_sampler::DrumSampler& drums() const noexcept { return drums_; }
  const ora_lane::OraLane* ora_lane() const noexcept { return ora_ ? &*ora_ : nullptr; }
  // Note commands that acted (a stop always acts), invalidations: diagnostics and tests.
  std::uint64_t applied_commands() const noexcept { return applied_; }
  std::uint64_t invalidations() const noexcept { return invalidations_; }
  std::uint64_t hard_invalidations() const noexcept { return hard_invalidations_; }

 private:
  void restart_kind(std::uint8_t kind) noexcept;
  void restart_synth() noexcept;
  void resync_synth(const midi_feed::InstrumentFeed* feed, std::uint64_t position) noexcept;
  void apply_event(const tarvik_soundfont::prepare::InstrumentEvent& event) noexcept;
  void stop_previews() noexcept;
  void synth_note_off(std::uint8_t channel, std::uint8_t key) noexcept;

  std::unique_ptr<tarvik_soundfont::synth::Synth> synth_;
  std::size_t block_ = 128;  // before the planes it sizes
  std::vector<float> left_;
  std::vector<float> right_;
  std::size_t read_ = 128;
  std::size_t cursor_ = 0;
  std::optional<std::uint64_t> last_applied_;
  std::array<std::array<std::uint8_t, 128>, 16> note_counts_{};

  // Preview state.
  std::array<std::uint8_t, 128> held_{};
  std::uint8_t preview_channel_ = 0;
  std::uint8_t preview_kind_ = kKindSoundFont;
  // Channels that took preview note ons since the last stop (bit per channel): a stop
  // ends the held keys on each of them, not only on the latest preview channel.
  std::uint16_t preview_channels_ = 0;
  std::optional<ora_params::OraSnapshot> preview_snapshot_;
  bool in_preview_ = false;
  bool preview_sounding_ = false;

  instrument_feed_slot::InstrumentFeedReader reader_;
  std::uint8_t current_kind_ = kKindSoundFont;
  bool needs_resync_ = true;
  bool silence_after_jump_ = false;
  bool silence_after_feed_loss_ = false;
  bool feed_rendered_ = false;

  drum_sampler::DrumSampler drums_;
  std::optional<ora_lane::OraLane> ora_;

  std::uint64_t applied_ = 0;
  std::uint64_t invalidations_ = 0;
  std::uint64_t hard_invalidations_ = 0;
};

}  // namespace tarvik_engine_host::instrument
