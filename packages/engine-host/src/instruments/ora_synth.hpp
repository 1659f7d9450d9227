// One complete "ora" synthesiser: a polyphonic strategy (16 unison chains), a monophonic
// strategy (one chain, a note stack and glide), a free-running LFO and a smoothed master
// volume. Built on the connection thread (on the heap: it is large), then played on the
// audio thread in blocks without allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ora_params.hpp"
#include "ora_voice.hpp"

namespace tarvik_engine_host::ora_synth {

using ora_params::OraSnapshot;
using ora_voice::OraUnisonChain;
using ora_voice::OraVoiceParams;
using ora_voice::OraVoiceScratch;

inline constexpr std::size_t kPolyChains = 16;
inline constexpr std::size_t kNoteStack = 128;
inline constexpr double kMiddleC = 261.6255653005986;  // Hz, the monophonic start pitch

// Slots of the snapshot the synthesiser reads directly.
namespace slot {
inline constexpr std::size_t kLfoRate = 22;
inline constexpr std::size_t kLfoWaveform = 23;
inline constexpr std::size_t kLfoTuneAmount = 24;
inline constexpr std::size_t kLfoCutoffAmount = 25;
inline constexpr std::size_t kLfoVolumeAmount = 26;
inline constexpr std::size_t kGlideTime = 30;
inline constexpr std::size_t kVoicingMode = 31;
inline constexpr std::size_t kMasterVolume = 32;
}  // namespace slot

// Any thread: the voice parameters of `snapshot` with the LFO value `lfo` laid over the
// fine tunes (lfo * "lfo-tuneAmount" * 100 cents) and the cutoff (+ lfo *
// "lfo-cutoffAmount", clamped to 0..1).
OraVoiceParams voice_params(const OraSnapshot& snapshot, float lfo) noexcept;

class OraPolyphonicStrategy {
 public:
  // Connection thread.
  explicit OraPolyphonicStrategy(double sample_rate);

  // Audio thread: lays out a free chain (stealing the first released chain, else the
  // oldest, when all 16 sound).
  void note_on(std::uint8_t key, const OraVoiceParams& params, double velocity) noexcept;
  // Audio thread: releases the oldest unreleased chain started with `key`.
  void note_off(std::uint8_t key) noexcept;
  // Audio thread: processes the chains oldest first; chains gone idle leave the order.
  void process(std::span<float> left, std::span<float> right, std::size_t frames,
               const OraVoiceParams& params, OraVoiceScratch& scratch) noexcept;
  // Audio thread: every chain silenced, the order emptied.
  void silence() noexcept;

  std::size_t sounding() const noexcept { return order_count_; }
  // The chain index at position `i` of the order (oldest first).
  std::size_t order(std::size_t i) const noexcept { return order_[i]; }
  const OraUnisonChain& chain(std::size_t i) const noexcept { return chains_[i]; }
  OraUnisonChain& chain(std::size_t i) noexcept { return chains_[i]; }

 private:
  void remove_from_order(std::size_t position) noexcept;

  std::vector<OraUnisonChain> chains_;
  std::array<bool, kPolyChains> active_{};
  std::array<std::uint8_t, kPolyChains> keys_{};
  std::array<std::size_t, kPolyChains> order_{};
  std::size_t order_count_ = 0;
};

class OraMonophonicStrategy {
 public:
  // Connection thread.
  explicit OraMonophonicStrategy(double sample_rate);

  // Audio thread.
  void note_on(std::uint8_t key, const OraVoiceParams& params, double velocity) noexcept;
  void note_off(std::uint8_t key) noexcept;
  // Audio thread: glides at block rate, then processes the chain.
  void process(std::span<float> left, std::span<float> right, std::size_t frames,
               const OraVoiceParams& params, OraVoiceScratch& scratch) noexcept;
  // Audio thread: the stack emptied and the chain silenced.
  void silence() noexcept;

  bool active() const noexcept { return chain_.active(); }
  const OraUnisonChain& chain() const noexcept { return chain_; }
  double current_frequency() const noexcept { return current_; }
  double target_frequency() const noexcept { return target_; }
  std::size_t stack_size() const noexcept { return stack_count_; }

  // Set by the synthesiser before each note-on and block.
  bool legato = false;
  bool gliding = false;
  double glide_coefficient = 0.0;

 private:
  OraUnisonChain chain_;
  double current_ = kMiddleC;
  double target_ = kMiddleC;
  std::array<std::uint8_t, kNoteStack> stack_{};
  std::size_t stack_count_ = 0;
};

class OraSynth {
 public:
  // Connection thread: `block_length` (at least 1) frames of scratch; `defaults` sets the
  // initial master gain and voicing.
  OraSynth(std::size_t block_length, const OraSnapshot& defaults, double sample_rate);

  // Audio thread: starts `key` by the snapshot's "voicing-mode".
  void note_on(std::uint8_t key, const OraSnapshot& snapshot, double velocity) noexcept;
  // Audio thread: ends `key` through the strategy the snapshot's "voicing-mode" selects
  // (0 polyphonic, any other value monophonic).
  void note_off(std::uint8_t key, const OraSnapshot& snapshot) noexcept;
  // Audio thread: overwrites the first min(buffers, frames, block length) frames.
  void process(std::span<float> left, std::span<float> right, std::size_t frames,
               const OraSnapshot& snapshot) noexcept;
  // Audio thread: both strategies silenced (a hard reset).
  void silence() noexcept;

  bool sounding() const noexcept { return poly_.sounding() > 0 || mono_.active(); }
  const OraPolyphonicStrategy& polyphonic() const noexcept { return poly_; }
  const OraMonophonicStrategy& monophonic() const noexcept { return mono_; }
  double smoothing_coefficient() const noexcept { return smoothing_; }
  double master_gain() const noexcept { return master_gain_; }
  double lfo_phase() const noexcept { return lfo_phase_; }
  // The LFO value of the last block.
  float lfo_value() const noexcept { return lfo_value_; }

 private:
  double rate_;
  double smoothing_;
  OraPolyphonicStrategy poly_;
  OraMonophonicStrategy mono_;
  OraVoiceScratch scratch_;
  double lfo_phase_ = 0.0;
  double lfo_increment_ = 0.0;
  std::uint8_t lfo_waveform_ = 0;
  float lfo_value_ = 0.0F;
  double master_gain_ = 0.0;
  bool polyphonic_ = true;
};

}  // namespace tarvik_engine_host::ora_synth
