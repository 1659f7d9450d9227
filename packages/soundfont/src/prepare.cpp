/*
 * Plans notes against a mirrored per-channel patch state, and separately mounts a synthesiser. A
 * planner takes its preset list and the indexes of the decoded samples from one bank; a successful
 * patch change then stores a position in that list, which note resolution uses to produce recipes.
 * A channel therefore needs one successful patch change before its notes resolve.
 */
#include "prepare.hpp"

#include <algorithm>
#include <cmath>

#include "note_on.hpp"

namespace tarvik_soundfont::prepare {

std::string PrepareError::text() const {
  switch (kind) {
    case Kind::ChannelOutOfRange:
      return "ChannelOutOfRange(" + std::to_string(channel) + ")";
    case Kind::NoPreset:
      return "NoPreset { channel: " + std::to_string(channel) + ", program: " + std::to_string(program) + " }";
    case Kind::MissingSample:
      return "MissingSample { sf3_sample_index: " + std::to_string(sf3_sample_index) + " }";
    case Kind::NoProgram:
      break;
  }
  return "NoProgram { channel: " + std::to_string(channel) + " }";
}

NotePlanner::NotePlanner() {
  // Index 9 is MIDI channel 10, the General MIDI percussion channel; the flag goes into every
  // patch request for it.
  channels_[9].gm_drum = 1;
}

NotePlanner NotePlanner::new_planner(std::shared_ptr<const sf3::SoundFont> bank, const pcm::PcmSetLoader& samples,
                                     std::uint32_t sample_rate) {
  NotePlanner p;
  p.presets_ = patch::build_preset_list(*bank);
  p.sample_indexes_.reserve(samples.artifacts.size());
  for (const pcm::PcmArtifact& a : samples.artifacts) p.sample_indexes_.push_back(a.index);
  // Moved only after the preset list has been built from it.
  p.bank_ = std::move(bank);
  p.sample_rate_ = sample_rate;
  return p;
}

std::expected<void, PrepareError> NotePlanner::patch_change(std::uint8_t channel, std::uint8_t program,
                                                            std::uint8_t bank_msb, std::uint8_t bank_lsb) {
  if (channel >= kChannels) return std::unexpected(PrepareError::channel_out_of_range(channel));
  PlannerChannel& ch = channels_[channel];
  // Stored before the lookup, so a failed change keeps the new numbers while selected and entry
  // still describe the last successful choice.
  ch.program = program;
  ch.bank_msb = bank_msb;
  ch.bank_lsb = bank_lsb;
  const auto found =
      patch::select_patch(presets_, patch::pack_request(ch.gm_drum, ch.program, ch.bank_msb, ch.bank_lsb), mode_);
  if (!found) return std::unexpected(PrepareError::no_preset(channel, program));
  ch.selected = true;
  ch.entry = *found;
  return {};
}

std::expected<VoiceRecipes, PrepareError> NotePlanner::resolve_note(std::uint8_t channel, std::uint8_t key,
                                                                    std::uint8_t velocity) const {
  if (channel >= kChannels) return std::unexpected(PrepareError::channel_out_of_range(channel));
  const PlannerChannel& ch = channels_[channel];
  if (!ch.selected) return std::unexpected(PrepareError::no_program(channel));
  // Keys outside the range, here or after the shift below, give an empty recipe list as a success,
  // not an error.
  if (key >= 128) return VoiceRecipes{};
  const double k = ch.key_shift + static_cast<double>(key);
  if (!(k >= 0.0 && k <= 127.0)) return VoiceRecipes{};
  // Depth scales the velocity around 64 and offset shifts it by two per unit. The defaults of 64
  // leave it unchanged; depth 32, offset 74 and velocity 100 give 50 + 20 = 70.
  const double scaled = std::floor(static_cast<double>(ch.velocity_depth) / 64.0 * static_cast<double>(velocity) +
                                   (static_cast<double>(ch.velocity_offset) - 64.0) * 2.0);
  const auto v = static_cast<std::uint8_t>(std::clamp(scaled, 0.0, 127.0));
  const auto kk = static_cast<std::uint8_t>(std::min(std::trunc(k), 255.0));
  auto recipes = note_on::resolve_note_recipes(*bank_, presets_[ch.entry].preset_index, kk, v, sample_rate_);
  if (!recipes) return std::unexpected(PrepareError::no_preset(channel, ch.program));
  for (const resolver::RecipeInputs& r : *recipes) {
    // One recipe without a decoded sample fails the whole note, so a returned list refers only to
    // samples in the loaded set.
    if (std::find(sample_indexes_.begin(), sample_indexes_.end(), r.sample_index) == sample_indexes_.end()) {
      return std::unexpected(PrepareError::missing_sample(r.sample_index));
    }
  }
  return std::move(*recipes);
}

synth::Synth mount_synth(std::shared_ptr<const sf3::SoundFont> bank, pcm::PcmSetLoader samples,
                         std::uint32_t sample_rate, std::size_t block_size, std::size_t voice_cap) {
  return synth::Synth::new_synth(std::move(bank), std::move(samples),
                                 contract::host_mount_config(sample_rate, block_size, voice_cap));
}

}  // namespace tarvik_soundfont::prepare
