// Audio thread: the aux bank's dispatch and rendering. Nothing here allocates or frees;
// every source reference the bank lets go of leaves through the return path.
#include <algorithm>
#include <limits>

#include "aux_preview.hpp"

namespace tarvik_engine_host::aux_preview {

// A play takes the first free voice, or else displaces the one with the lowest age. Age is a
// serial number given at the start of a play, so the lowest is the voice started longest ago.
preview::SharedSource AuxBank::dispatch(const preview::PreviewCommand& command) noexcept {
  if (const auto* play = std::get_if<preview::AuxPlay>(&command.kind)) {
    AuxVoice* picked = nullptr;
    for (AuxVoice& voice : voices_) {
      if (!voice.source) {
        picked = &voice;
        break;
      }
    }
    if (picked == nullptr) {
      picked = &voices_[0];
      for (AuxVoice& voice : voices_) {
        if (voice.age < picked->age) {
          picked = &voice;
        }
      }
    }
    // The old reference is moved out before the new one is assigned; overwriting it here could
    // release the source on the audio thread.
    preview::SharedSource displaced = std::move(picked->source);
    picked->source = play->source;  // a new reference: the command keeps its own
    picked->number = play->number;
    picked->position = play->start;
    picked->end = play->end;
    picked->age = serial_++;
    return displaced;
  }
  if (const auto* stop = std::get_if<preview::AuxStop>(&command.kind)) {
    for (AuxVoice& voice : voices_) {
      if (voice.source && voice.number == stop->number) {
        return std::move(voice.source);
      }
    }
  }
  return nullptr;
}

// Callers check returns.room() first, as the result of the hand-back is not looked at here.
void AuxBank::end_voice(AuxVoice& voice, preview::ReturnPath& returns) noexcept {
  returns.give_back(preview::PreviewCommand{preview::HandBack{std::move(voice.source)}});
  voice.source = nullptr;
  ++end_count_;
  last_ended_ = voice.number;
  // The count is raised before it is stored, so the first end is number 1. The fifth end, of voice
  // number 9, is stored as 5 in the upper 32 bits and 9 in the lower, in slot 5 % kEndLogEntries;
  // the reader checks the upper half against the count it expects.
  end_log_[end_count_ % kEndLogEntries] = (static_cast<std::uint64_t>(end_count_) << 32) | voice.number;
}

void AuxBank::render_into(std::size_t channels, std::span<float> buffer, std::size_t sample_count,
                          preview::ReturnPath& returns) noexcept {
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  // Whole frames only: 7 samples in stereo give 3.
  const std::size_t frames = std::min(sample_count, buffer.size()) / ch;
  for (AuxVoice& voice : voices_) {
    if (!voice.source) {
      continue;
    }
    const std::uint64_t left = voice.position >= voice.end ? 0 : voice.end - voice.position;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, frames));
    // A window may hold fewer than n samples; the missing ones are mixed as silence while the
    // position still advances by n.
    const std::span<const float> s0 = voice.source->window(0, voice.position, n);
    const std::span<const float> s1 = voice.source->window(1, voice.position, n);
    for (std::size_t f = 0; f < n; ++f) {
      const float a = f < s0.size() ? s0[f] : 0.0F;
      const float b = f < s1.size() ? s1[f] : 0.0F;
      // Mono output gets the average of both source channels. With more than two output channels,
      // just the first two are written.
      if (ch == 1) {
        buffer[f] = (a + b) * 0.5F + buffer[f];
      } else {
        buffer[f * ch] += a;
        buffer[f * ch + 1] += b;
      }
    }
    voice.position = voice.position > std::numeric_limits<std::uint64_t>::max() - n
                         ? std::numeric_limits<std::uint64_t>::max()
                         : voice.position + n;
    // Without room the voice keeps its source and its position at the end. The next block then
    // finds 0 frames left, adds nothing and tries again.
    if (voice.position >= voice.end && returns.room() > 0) {
      end_voice(voice, returns);
    }
  }
}

// The end is logged like a natural one, so it is reported as an event, unlike a voice stopped
// through dispatch. With no room the voice is left as it was and goes on playing.
bool AuxBank::retire(std::uint32_t number, preview::ReturnPath& returns) noexcept {
  for (AuxVoice& voice : voices_) {
    if (voice.source && voice.number == number) {
      if (returns.room() == 0) {
        return false;
      }
      end_voice(voice, returns);
      return true;
    }
  }
  return false;
}

void AuxBank::publish_ends(render_share::RenderShare& share) const noexcept {
  // The head word carries the running count in its upper half, which collect_aux_preview_ends
  // compares with the last count it saw.
  share.publish_aux_end_log(end_log_, (static_cast<std::uint64_t>(end_count_) << 32) | last_ended_);
}

}  // namespace tarvik_engine_host::aux_preview
