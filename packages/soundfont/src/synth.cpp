/*
 * Sets up the synthesiser: channel defaults, voice pool, preset list and the sample plane table.
 * new_synth sizes the modulator storage from the bank first, because the voices and the mono
 * scratch reserve that amount. It then takes over the samples and the bank, indexes the planes and
 * ends with a program change on each channel. After that, plane is a plain table lookup.
 */
#include "synth.hpp"

#include <algorithm>
#include <cmath>

#include "note_on.hpp"
#include "portamento.hpp"
#include "tables.hpp"

namespace tarvik_soundfont::synth {

Channel Channel::initial(std::uint8_t index) noexcept {
  Channel c;
  c.number = index;
  // Zero-based index 9 is MIDI channel 10, the General MIDI percussion channel.
  c.gm_drum = index == 9;
  c.controllers.fill(0);
  // Controllers are kept as 14-bit values with the 7-bit value in the upper part: 100 is stored as
  // 12800. Controllers 100 and 101 at 127 are the MIDI null RPN, with no parameter selected.
  const auto set = [&](std::size_t cc, std::uint16_t v) { c.controllers[cc] = static_cast<std::uint16_t>(v * 128); };
  set(7, 100);
  set(8, 64);
  set(10, 64);
  set(11, 127);
  for (std::size_t cc = 71; cc <= 78; ++cc) set(cc, 64);
  set(81, 64);
  set(83, 64);
  set(100, 127);
  set(101, 127);
  c.generator_overrides.fill(kUnsetOverride);
  c.reset_drum_keys();
  return c;
}

void Channel::refresh_tuning() noexcept {
  if (drum) {
    tuning_semitones = 0.0;
    tuning_cents = 0.0;
  } else {
    // trunc drops the fraction toward zero, so -1.5 becomes -1 semitone. Drum channels ignore both
    // tunings.
    tuning_semitones = std::trunc(coarse_tuning);
    tuning_cents = fine_tuning;
  }
}

void Channel::reset_drum_keys() noexcept {
  for (std::size_t k = 0; k < drum_keys.size(); ++k) drum_keys[k] = DrumKeyParams::reset_for(k);
}

std::size_t modulator_capacity_for(const sf3::SoundFont& bank) noexcept {
  std::size_t p = 0;
  std::size_t i = 0;
  for (const auto& z : bank.preset_zones) {
    // The guard keeps a negative difference from turning into a huge size_t.
    if (z.modulator_end > z.modulator_start) p = std::max<std::size_t>(p, z.modulator_end - z.modulator_start);
  }
  for (const auto& z : bank.instrument_zones) {
    if (z.modulator_end > z.modulator_start) i = std::max<std::size_t>(i, z.modulator_end - z.modulator_start);
  }
  // Leaves room for the largest zone twice at each level plus the defaults. With 15 defaults, P =
  // 3 and I = 30 give 6 + 60 + 15 = 81.
  return std::max<std::size_t>(64, 2 * p + 2 * i + modulator::default_modulators().size());
}

Synth Synth::new_synth(std::shared_ptr<const sf3::SoundFont> bank_ref, pcm::PcmSetLoader sample_set,
                       const contract::FixedRenderConfig& config) {
  tables::warm_tables();
  portamento::warm();
  (void)note_on::engine_default_modulators();
  Synth s;
  // The pool can exceed the usable slots: a cap of 100 gives 350 voices and 100 slots.
  const auto [pool, slots] = pool_sizing(config.voice_cap);
  const double rate = static_cast<double>(config.sample_rate);
  // 2. Modulator capacity (computed first: every voice reserves it).
  s.modulator_capacity = modulator_capacity_for(*bank_ref);
  // 1. The voice pool; scratch planes hold at least one frame (block size 0 renders frame by frame).
  s.voices.reserve(pool);
  for (std::size_t v = 0; v < pool; ++v) {
    s.voices.push_back(voice::Voice::empty(static_cast<std::uint32_t>(v + 1), std::max<std::size_t>(config.block_size, 1),
                                           rate, s.modulator_capacity));
  }
  // 3. The preset list.
  s.presets = patch::build_preset_list(*bank_ref);
  // 4. Channels.
  for (std::size_t c = 0; c < kChannels; ++c) s.channels[c] = Channel::initial(static_cast<std::uint8_t>(c));
  // 5. Fields.
  s.voice_slots = slots;
  s.sample_rate = rate;
  s.block_size = config.block_size;
  s.frames_rendered = 0;
  s.current_time = 0.0;
  s.priority_time = -std::numeric_limits<double>::infinity();
  s.mono_ = mono_scratch::MonoScratch::for_bank(*bank_ref, s.modulator_capacity);
  s.samples = std::move(sample_set);
  // Moved only now because the steps above still read the bank through bank_ref.
  s.bank = std::move(bank_ref);
  // Sample lookup by header index: the first artifact of each index.
  std::uint32_t top = 0;
  // One past the highest index, so the table has no slots when there are no artifacts.
  for (const auto& a : s.samples.artifacts) top = std::max(top, a.index + 1);
  s.planes_.assign(top, std::nullopt);
  for (const auto& a : s.samples.artifacts) {
    // An artifact without a plane does not claim its slot, so a later one with the same index can
    // fill it.
    if (!s.planes_[a.index] && a.plane) s.planes_[a.index] = std::span<const float>(*a.plane);
  }
  // 6. Program change 0 on every channel.
  for (std::size_t c = 0; c < kChannels; ++c) s.program_change(static_cast<std::uint8_t>(c), s.channels[c].program);
  return s;
}

std::optional<std::span<const float>> Synth::plane(std::uint32_t sample_index) const noexcept {
  // Indexes past the table and empty slots both come back as none.
  if (sample_index >= planes_.size()) return std::nullopt;
  return planes_[sample_index];
}

}  // namespace tarvik_soundfont::synth
