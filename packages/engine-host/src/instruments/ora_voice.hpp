// The "ora" synthesiser's voice core: the unison chain that plays one note with up to
// seven detuned and panned voices, each made of two oscillators, a filter and two
// envelopes. Built off the audio thread; processed on it without allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ora_dsp.hpp"
#include "ora_filter.hpp"

namespace tarvik_engine_host::ora_voice {

// What a voice plays with, filled from the track's snapshot for every note-on and every
// block (fine tunes and cutoff include the LFO's offsets).
struct OraVoiceParams {
  float osc_a_waveform = 0.0F;
  float osc_a_octave = 0.0F;
  float osc_a_fine_tune = 0.0F;  // cents
  float osc_a_level = 0.0F;
  float osc_b_waveform = 0.0F;
  float osc_b_octave = 0.0F;
  float osc_b_fine_tune = 0.0F;  // cents
  float osc_b_level = 0.0F;
  float filter_type = 0.0F;
  float filter_cutoff = 0.0F;  // normalised, 0..1
  float filter_resonance = 0.0F;
  float filter_slope = 0.0F;
  float filter_key_track = 0.0F;
  float filter_env_attack = 0.0F;  // seconds
  float filter_env_decay = 0.0F;
  float filter_env_sustain = 0.0F;
  float filter_env_release = 0.0F;
  float filter_env_amount = 0.0F;
  float amp_attack = 0.0F;  // seconds
  float amp_decay = 0.0F;
  float amp_sustain = 0.0F;
  float amp_release = 0.0F;
  float unison_count = 0.0F;
  float unison_detune = 0.0F;  // cents at the outermost voices
  float unison_spread = 0.0F;
};

enum class Stage : std::uint8_t { Idle = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

// Linear attack to the peak, one-pole decay to sustain and release to 0.
struct OraEnvelope {
  struct Times {
    double attack = 0.0;
    double decay = 0.0;
    double release = 0.0;
    double rate = 0.0;
    bool operator==(const Times&) const = default;
  };

  std::optional<Times> cached;
  double value = 0.0;
  double attack_increment = 0.0;
  double decay_coefficient = 0.0;
  double sustain = 0.7;
  double release_coefficient = 0.0;
  double release_offset = 0.0;
  double peak = 1.0;
  Stage stage = Stage::Idle;

  // Audio thread: refreshes the coefficients (only when a time or the rate changed) and
  // the sustain; `rate` must be valid.
  void refresh(double attack, double decay, double sustain_level, double release, double rate) noexcept;
  // Audio thread: runs min(frames, out.size()) samples into `out`.
  void process(std::span<float> out, std::size_t frames) noexcept;
};

// The seven buffers one synthesiser's voices share, in this order: oscillator A,
// oscillator B, mix, filtered, amplitude envelope, filter envelope, cutoff.
class OraVoiceScratch {
 public:
  static constexpr std::size_t kBuffers = 7;
  // Connection thread: buffers of `block_length` zeros.
  explicit OraVoiceScratch(std::size_t block_length);
  std::span<float> buffer(std::size_t index) noexcept { return buffers_[index]; }
  std::size_t length() const noexcept { return length_; }

 private:
  std::array<std::vector<float>, kBuffers> buffers_;
  std::size_t length_ = 0;
};

struct OraVoice {
  explicit OraVoice(double rate) : filter(rate), sample_rate(rate) {}

  ora_filter::OraFilter filter;
  OraEnvelope amp_env;
  OraEnvelope filter_env;
  ora_dsp::OraOscillator osc_a;
  ora_dsp::OraOscillator osc_b;
  double sample_rate = 0.0;
  double note = 60.0;   // fractional MIDI note
  double detune = 0.0;  // cents
  double left_gain = 0.7071067811865476;
  double right_gain = 0.7071067811865475;

  bool active() const noexcept { return amp_env.stage != Stage::Idle; }
  // Audio thread: both envelopes idle at 0.
  void silence() noexcept;
  // Audio thread: adds the voice into `left` and `right` for min(frames, buffers, scratch)
  // samples.
  void process(std::span<float> left, std::span<float> right, std::size_t frames,
               const OraVoiceParams& params, OraVoiceScratch& scratch) noexcept;
};

class OraUnisonChain {
 public:
  static constexpr std::size_t kVoices = 7;

  // Connection thread: seven idle voices at `sample_rate`.
  explicit OraUnisonChain(double sample_rate);

  // Audio thread: starts note `key` at `velocity` on the first round(unison count) voices;
  // without `keep` their oscillators and filter start afresh. Envelope levels carry over.
  void lay_out(const OraVoiceParams& params, bool keep, double key, double velocity) noexcept;
  // Audio thread: adds all voices into the buffers.
  void process(std::span<float> left, std::span<float> right, std::size_t frames,
               const OraVoiceParams& params, OraVoiceScratch& scratch) noexcept;
  // Audio thread: every sounding envelope moves to its release.
  void release() noexcept;
  // Audio thread: every voice idle at once.
  void silence() noexcept;

  bool active() const noexcept;
  bool released() const noexcept { return released_; }
  double note() const noexcept { return note_; }
  std::size_t voice_count() const noexcept { return voice_count_; }
  // Sets the note of the chain and of its laid-out voices (the monophonic glide).
  void set_note(double note) noexcept;
  OraVoice& voice(std::size_t i) noexcept { return voices_[i]; }
  const OraVoice& voice(std::size_t i) const noexcept { return voices_[i]; }

 private:
  std::array<OraVoice, kVoices> voices_;
  std::size_t voice_count_ = 0;
  double note_ = 60.0;
  bool released_ = false;
};

}  // namespace tarvik_engine_host::ora_voice
