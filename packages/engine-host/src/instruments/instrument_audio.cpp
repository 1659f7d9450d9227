// Audio thread: the instrument instance's render calls, resynchronisation and previews.
#include <algorithm>
#include <type_traits>

#include "instrument.hpp"

namespace tarvik_engine_host::instrument {

namespace {

using midi_feed::FeedKind;
using midi_feed::InstrumentFeed;

// The "ora" lane's view of an "ora" feed (no copy).
class OraFeedView final : public ora_lane::OraFeedEvents {
 public:
  explicit OraFeedView(const InstrumentFeed& feed) noexcept : feed_(feed) {}
  std::size_t size() const noexcept override { return feed_.ora_events.size(); }
  ora_lane::OraLaneEvent at(std::size_t index) const noexcept override {
    const midi_feed::OraNoteEvent& e = feed_.ora_events[index];
    return {e.frame, e.key, e.kind == midi_feed::OraNoteEvent::Kind::NoteOn, e.velocity};
  }
  std::uint32_t open_at(std::uint8_t key, std::uint64_t frame) const noexcept override {
    // An "ora" note carries no channel, so the feed is always asked about channel 0. A count too
    // large for 32 bits is clamped, not wrapped.
    return static_cast<std::uint32_t>(std::min<std::size_t>(feed_.open_at(0, key, frame), UINT32_MAX));
  }

 private:
  const InstrumentFeed& feed_;
};

// The drum sampler's view of a drum feed (samples borrowed from the feed).
class DrumFeedView final : public drum_sampler::DrumFeedEvents {
 public:
  explicit DrumFeedView(const InstrumentFeed& feed) noexcept : feed_(feed) {}
  std::size_t size() const noexcept override { return feed_.drum_events.size(); }
  drum_sampler::DrumHit at(std::size_t index) const noexcept override {
    const midi_feed::DrumSamplerEvent& e = feed_.drum_events[index];
    return {e.frame, &e.sample, e.velocity};
  }

 private:
  const InstrumentFeed& feed_;
};

// A missing feed counts as SoundFont. That sends render_into on to render_synth_into, which is
// where the loss of a feed is noticed and the old notes are silenced.
std::uint8_t kind_of(const InstrumentFeed* feed) noexcept {
  if (feed == nullptr) return kKindSoundFont;
  switch (feed->kind) {
    case FeedKind::Ora:
      return kKindOra;
    case FeedKind::DrumSampler:
      return kKindDrum;
    case FeedKind::SoundFont:
      break;
  }
  return kKindSoundFont;
}

constexpr std::uint8_t kAllSoundOff = 120;
constexpr std::uint8_t kBankSelectMsb = 0;
constexpr std::uint8_t kBankSelectLsb = 32;

}  // namespace

// Drops what is left of the buffered block and forgets the last applied position, so the next
// resynchronisation starts from the position then rendered. The note counts are kept on purpose:
// resync_synth needs them to release notes that the feed no longer holds open.
void InstrumentState::restart_synth() noexcept {
  read_ = block_;
  last_applied_.reset();
  needs_resync_ = true;
}

void InstrumentState::restart_kind(std::uint8_t kind) noexcept {
  if (kind == kKindDrum) {
    drums_.restart();
  } else if (kind == kKindOra) {
    if (ora_) ora_->restart();
  } else {
    restart_synth();
  }
}

void InstrumentState::invalidate(bool hard) noexcept {
  ++invalidations_;
  if (!hard) {
    // The soft path leaves the read position and the last applied position alone. Frames already
    // buffered play out, and the synthesiser resynchronises just after the last position it
    // applied.
    drums_.request_resync();
    if (ora_) ora_->request_resync();
    needs_resync_ = true;
    return;
  }
  ++hard_invalidations_;
  drums_.hard_reset();
  if (ora_) ora_->hard_reset();
  needs_resync_ = true;
  // Only a flag is set here; resync_synth sends the controller changes at the next block start.
  // The old block is discarded below, so none of its frames are heard in the meantime.
  silence_after_jump_ = true;
  read_ = block_;
  // With the old position kept, the resynchronisation would look for events after it instead of at
  // the position jumped to.
  last_applied_.reset();
}

void InstrumentState::render_into(instrument_feed_slot::InstrumentFeedSlot* slot, const instrument_mix::Route& route,
                                  const std::optional<ora_params::OraSnapshot>& ora, std::uint64_t position,
                                  std::size_t channels, std::span<float> out, const instrument_mix::Taps& track_taps,
                                  const instrument_mix::Taps& send_taps) noexcept {
  // Previews and timeline playback share the same renderers and buffers. Restarting the renderer
  // last used for previews keeps its leftover preview block out of the timeline's sound.
  if (in_preview_) {
    restart_kind(preview_kind_);
    in_preview_ = false;
  }
  // Held keys cover SoundFont and "ora" previews. Drum hits never enter the held counts, so the
  // sampler is asked separately.
  preview_sounding_ = std::any_of(held_.begin(), held_.end(), [](std::uint8_t h) { return h > 0; }) ||
                      drums_.is_previewing();
  // All three renderers are marked because the kind of the feed is only looked at afterwards, and
  // it may differ from the one playing so far.
  if (reader_.poll(slot)) {
    drums_.request_resync();
    if (ora_) ora_->request_resync();
    needs_resync_ = true;
  }
  const InstrumentFeed* feed = reader_.feed();
  const std::uint8_t kind = kind_of(feed);
  // The outgoing renderer is restarted, not the incoming one, so that it holds no stale block when
  // its kind is selected again.
  if (kind != current_kind_) {
    restart_kind(current_kind_);
    current_kind_ = kind;
  }
  if (kind == kKindOra) {
    // Without a parameter snapshot or a lane, an "ora" feed adds nothing to the output.
    if (ora && ora_) {
      const OraFeedView view(*feed);
      ora_->render_with(&view, *ora, route, position, channels, out, track_taps, send_taps);
    }
  } else if (kind == kKindDrum) {
    const DrumFeedView view(*feed);
    drums_.render_with(&view, route, position, channels, out, track_taps, send_taps);
  } else {
    render_synth_into(false, route, position, channels, out, track_taps, send_taps);
  }
}

// Brings the synthesiser in line with the feed at a block start: pending silence first, then
// patches, then releases of surplus notes, and last the event cursor. Only note offs are sent for
// notes, so a note whose start has passed is not begun here.
void InstrumentState::resync_synth(const InstrumentFeed* feed, std::uint64_t position) noexcept {
  // This comes before the check for a missing feed, because a lost feed must silence its notes
  // too. The counts are cleared along with the sound, or the release loop below would end notes
  // that are already gone.
  if (silence_after_jump_ || silence_after_feed_loss_) {
    if (synth_) {
      for (std::uint8_t channel = 0; channel < 16; ++channel) synth_->controller_change(channel, kAllSoundOff, 0);
    }
    for (auto& channel : note_counts_) channel.fill(0);
    silence_after_jump_ = false;
    silence_after_feed_loss_ = false;
  }
  // Returning here leaves needs_resync_ set, so the next feed to arrive is resynchronised before
  // any of its events are applied.
  if (feed == nullptr) return;
  // The first frame whose events are still due. If the last applied position was 1000, this is
  // 1001, and events at 1000 are not played twice; with no last position it is the current one,
  // whose own events are still to come. The largest value is kept from wrapping to 0.
  const std::uint64_t r =
      last_applied_ ? (*last_applied_ == UINT64_MAX ? UINT64_MAX : *last_applied_ + 1) : position;

  std::array<const midi_feed::PatchChange*, 16> patches{};
  for (const midi_feed::PatchChange& change : feed->patch_changes) {
    // Stopping at the first later change relies on the changes being in frame order. For each
    // channel the last change at or before the position wins.
    if (change.frame > position) break;
    if (change.channel < 16) patches[change.channel] = &change;
  }
  if (synth_) {
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
      if (const midi_feed::PatchChange* change = patches[channel]) {
        // Both bank halves go before the program change, because in MIDI a bank select takes
        // effect with the program change that follows it.
        synth_->controller_change(channel, kBankSelectMsb, change->bank_msb & 127U);
        synth_->controller_change(channel, kBankSelectLsb, change->bank_lsb & 127U);
        synth_->program_change(channel, change->program);
      }
    }
  }

  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    for (std::uint8_t key = 0; key < 128; ++key) {
      std::uint8_t& count = note_counts_[channel][key];
      if (count == 0) continue;
      // Clamped to 255, the same ceiling at which the counts stop. With 3 notes counted and 1 open
      // in the feed, two note offs are sent and the count becomes 1. With more open than counted,
      // nothing happens.
      const auto open = static_cast<std::uint8_t>(std::min<std::size_t>(feed->open_at(channel, key, r), 255));
      if (count > open) {
        if (synth_) {
          for (std::uint8_t i = open; i < count; ++i) synth_->note_off(channel, key);
        }
        count = open;
      }
    }
  }

  const auto& events = feed->events;
  // The binary search needs the events sorted by frame. It finds the first event at or after r.
  cursor_ = static_cast<std::size_t>(
      std::partition_point(events.begin(), events.end(), [r](const auto& e) { return e.frame < r; }) -
      events.begin());
  needs_resync_ = false;
}

// The synthesiser is used without a null check, so the caller must have made sure there is one;
// render_synth_into returns before this call when there is none.
void InstrumentState::apply_event(const tarvik_soundfont::prepare::InstrumentEvent& event) noexcept {
  using Event = tarvik_soundfont::prepare::InstrumentEvent;
  std::visit(
      [&](const auto& e) noexcept {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Event::ProgramChange>) {
          synth_->program_change(e.channel, e.program);
        } else if constexpr (std::is_same_v<T, Event::NoteOn>) {
          if (e.channel < 16 && e.key < 128) {
            std::uint8_t& count = note_counts_[e.channel][e.key];
            // The count stops at 255 instead of wrapping to 0, which would make the
            // resynchronisation skip a key that is sounding. The note on itself is still sent.
            if (count < 255) ++count;
          }
          synth_->note_on_prepared(e.channel, e.key, e.velocity, e.recipes);
        } else if constexpr (std::is_same_v<T, Event::NoteOff>) {
          if (e.channel < 16 && e.key < 128) {
            std::uint8_t& count = note_counts_[e.channel][e.key];
            if (count > 0) --count;
          }
          synth_->note_off(e.channel, e.key);
        } else {
          synth_->controller_change(e.channel, e.controller, static_cast<std::uint8_t>(e.value & 127U));
        }
      },
      event.kind);
}

// Copies from the buffered block until `out` is full and makes a new block whenever the buffer
// runs out; events are applied only at that moment. With blocks of 128, a read position of 100 and
// 256 frames wanted, it takes 28, 128 and 100 frames, applies events at position + 28 and position
// + 156, and ends at read position 100 again.
void InstrumentState::render_synth_into(bool preview_only, const instrument_mix::Route& route,
                                        std::uint64_t position, std::size_t channels, std::span<float> out,
                                        const instrument_mix::Taps& track_taps,
                                        const instrument_mix::Taps& send_taps) noexcept {
  const std::size_t b = block_;
  // Keeps the unsigned subtraction b - read_ further down from wrapping.
  read_ = std::min(read_, b);
  const InstrumentFeed* feed = preview_only ? nullptr : reader_.feed();
  if (!preview_only) {
    if (feed != nullptr) {
      // Remembers that a feed was played, so its loss is handled once and not on every later call
      // without a feed.
      feed_rendered_ = true;
    } else if (feed_rendered_) {
      silence_after_feed_loss_ = true;
      needs_resync_ = true;
      feed_rendered_ = false;
      // The coming All Sound Off also ends preview notes on the synthesiser, so the preview
      // bookkeeping is cleared with it. Otherwise held keys would keep the instance marked as
      // sounding.
      if (preview_sounding_) {
        held_.fill(0);
        preview_channels_ = 0;
        preview_sounding_ = false;
        drums_.release_previews();
        if (ora_) ora_->hard_reset();
      }
    }
  }
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  if (out.size() < ch) return;
  const std::size_t frames = out.size() / ch;
  if (left_.size() < b || right_.size() < b) return;
  std::size_t done = 0;
  while (done < frames) {
    if (read_ == b) {
      if (preview_only) {
        // Checked only at a block boundary, so a block already rendered is heard to its end even
        // after the last voice has stopped.
        if (!synth_ || synth_->active_voices() == 0) return;
      } else {
        if (needs_resync_) resync_synth(feed, position);
        if (feed == nullptr || !synth_) {
          // No events were applied here, so a feed arriving later must start from its own position
          // and not from a remembered one.
          last_applied_.reset();
          return;
        }
        const auto& events = feed->events;
        while (cursor_ < events.size() && events[cursor_].frame <= position) {
          apply_event(events[cursor_]);
          ++cursor_;
        }
        // Set even when no event was due: everything up to this position counts as handled for a
        // later resynchronisation.
        last_applied_ = position;
      }
      read_ = 0;
      synth_->render_block(std::span<float>(left_).first(b), std::span<float>(right_).first(b));
    }
    const std::size_t n = std::min(b - read_, frames - done);
    instrument_mix::mix_frames(route, std::span<const float>(left_).subspan(read_, n),
                               std::span<const float>(right_).subspan(read_, n), done, ch,
                               out.subspan(done * ch, n * ch), track_taps, send_taps);
    read_ += n;
    position = position == UINT64_MAX ? position : position + n;
    done += n;
  }
}

void InstrumentState::synth_note_off(std::uint8_t channel, std::uint8_t key) noexcept {
  if (synth_) synth_->note_off(channel, key);
}

// Each branch returns whether the command acted, and only then is it counted and the instance
// marked as sounding. StopAll does its own counting and returns false, because it must not mark a
// silent instance as sounding.
void InstrumentState::dispatch_preview(const preview::PreviewCommand& command,
                                       const std::optional<ora_params::OraSnapshot>& ora) noexcept {
  const bool acted = std::visit(
      [&](const auto& c) noexcept -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, preview::SynthNoteOn>) {
          preview_kind_ = kKindSoundFont;
          preview_channel_ = c.channel;
          if (c.channel < 16) preview_channels_ |= static_cast<std::uint16_t>(1U << c.channel);
          // Held counts are per key only, shared by all channels and by SoundFont and "ora"
          // previews. The channel mask is what lets StopAll find the channels again.
          if (c.key < 128 && held_[c.key] < 255) ++held_[c.key];
          if (synth_) synth_->note_on_prepared(c.channel, c.key, c.velocity, c.recipes);
          return true;
        } else if constexpr (std::is_same_v<T, preview::SynthNoteOff>) {
          // A release without a held preview key is dropped, so it cannot reach the synthesiser,
          // where the feed may be holding the same key.
          if (c.key >= 128 || held_[c.key] == 0) return false;
          --held_[c.key];
          synth_note_off(c.channel, c.key);
          return true;
        } else if constexpr (std::is_same_v<T, preview::OraNoteOn>) {
          if (!ora || !ora_) return false;
          preview_kind_ = kKindOra;
          // A copy is kept because releasing an "ora" note needs a snapshot, and StopAll may come
          // when the lane no longer supplies one.
          preview_snapshot_ = *ora;
          if (c.key < 128 && held_[c.key] < 255) ++held_[c.key];
          ora_->synth().note_on(c.key, *ora, c.velocity);
          return true;
        } else if constexpr (std::is_same_v<T, preview::OraNoteOff>) {
          if (!ora || !ora_ || c.key >= 128 || held_[c.key] == 0) return false;
          --held_[c.key];
          ora_->synth().note_off(c.key, *ora);
          return true;
        } else if constexpr (std::is_same_v<T, preview::DrumHit>) {
          preview_kind_ = kKindDrum;
          drums_.trigger(c.sample, c.velocity, true);
          return true;
        } else if constexpr (std::is_same_v<T, preview::StopAll>) {
          // Taken before the counts are cleared and the drum previews released, since both would
          // change the answer.
          const bool sounding =
              std::any_of(held_.begin(), held_.end(), [](std::uint8_t h) { return h > 0; }) || drums_.is_previewing();
          const std::array<std::uint8_t, 128> held = held_;
          held_.fill(0);
          const std::uint16_t channels = preview_channels_;
          preview_channels_ = 0;
          const ora_params::OraSnapshot* snapshot =
              ora ? &*ora : (preview_snapshot_ ? &*preview_snapshot_ : nullptr);
          for (std::uint8_t key = 0; key < 128; ++key) {
            const std::uint8_t count = held[key];
            if (count == 0) continue;
            if (preview_kind_ == kKindSoundFont) {
              // The latest channel is released first, then every other channel in the mask. With
              // key 60 held twice, the mask holding channels 0 and 3 and channel 3 the latest, two
              // note offs go to 3 and two to 0. The full count goes to each, as the counts do not
              // tell how many belong to which channel.
              for (std::uint8_t i = 0; i < count; ++i) synth_note_off(preview_channel_, key);
              for (std::uint8_t channel = 0; channel < 16; ++channel) {
                if (channel == preview_channel_ || (channels & (1U << channel)) == 0) continue;
                for (std::uint8_t i = 0; i < count; ++i) synth_note_off(channel, key);
              }
            } else if (preview_kind_ == kKindOra && ora_ && snapshot != nullptr) {
              for (std::uint8_t i = 0; i < count; ++i) ora_->synth().note_off(key, *snapshot);
            }
          }
          drums_.release_previews();
          // Keeps preview rendering going after the stop so that releases can fade out;
          // render_preview_into clears the flag once its renderer is silent.
          if (sounding) preview_sounding_ = true;
          ++applied_;
          return false;
        } else {
          return false;  // aux commands and hand-backs are not for instances
        }
      },
      command.kind);
  if (acted) {
    ++applied_;
    preview_sounding_ = true;
  }
}

void InstrumentState::render_preview_into(const instrument_mix::Route& route,
                                          const std::optional<ora_params::OraSnapshot>& ora, std::size_t channels,
                                          std::span<float> out, const instrument_mix::Taps& track_taps,
                                          const instrument_mix::Taps& send_taps) noexcept {
  // The counterpart of the step at the top of render_into: on entering preview mode, leftover
  // timeline frames are dropped before preview sound is rendered.
  if (!in_preview_) {
    restart_kind(preview_kind_);
    in_preview_ = true;
  }
  if (preview_kind_ == kKindDrum) {
    drums_.render_with(nullptr, route, 0, channels, out, track_taps, send_taps);
    preview_sounding_ = drums_.is_sounding();
  } else if (preview_kind_ == kKindOra) {
    if (ora && ora_) ora_->render_with(nullptr, *ora, route, 0, channels, out, track_taps, send_taps);
    preview_sounding_ = ora_ && ora_->is_sounding();
  } else {
    render_synth_into(true, route, 0, channels, out, track_taps, send_taps);
    // The flag stays set while part of the last block is unread, or the tail would be cut when the
    // final voice ends in mid-block.
    preview_sounding_ = synth_ && (synth_->active_voices() > 0 || read_ < block_);
  }
}

}  // namespace tarvik_engine_host::instrument
