#include "soundfont_prepare.hpp"

#include <algorithm>

namespace tarvik_soundfont::prepare {

NotePlanner::NotePlanner(std::vector<Preset> presets, std::uint8_t lowest_key, std::uint8_t highest_key)
    : presets_(std::move(presets)), lowest_key_(lowest_key), highest_key_(highest_key) {}

std::expected<void, PrepareError> NotePlanner::patch_change(std::uint8_t channel, std::uint8_t program,
                                                            std::uint8_t bank_msb, std::uint8_t bank_lsb) {
  if (channel >= kChannels) {
    return std::unexpected(PrepareError{"ChannelOutOfRange { channel: " + std::to_string(channel) + " }"});
  }
  const Preset wanted{bank_msb, bank_lsb, program};
  if (std::ranges::find(presets_, wanted) == presets_.end()) {
    return std::unexpected(PrepareError{"NoPreset { channel: " + std::to_string(channel) +
                                        ", program: " + std::to_string(program) + " }"});
  }
  selected_[channel] = wanted;
  return {};
}

std::expected<VoiceRecipes, PrepareError> NotePlanner::resolve_note(std::uint8_t channel, std::uint8_t key,
                                                                    std::uint8_t velocity) const {
  if (channel >= kChannels || !selected_[channel]) {
    return std::unexpected(PrepareError{"NoProgram { channel: " + std::to_string(channel) + " }"});
  }
  if (key < lowest_key_ || key > highest_key_) {
    return std::unexpected(PrepareError{"MissingSample { key: " + std::to_string(key) + " }"});
  }
  return VoiceRecipes{VoiceRecipe{*selected_[channel], channel, key, velocity}};
}

}  // namespace tarvik_soundfont::prepare
