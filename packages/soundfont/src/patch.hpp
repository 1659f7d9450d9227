// Preset list and patch selection: the bank's presets sorted and de-duplicated once, and
// for each (drum channel, program, bank MSB, bank LSB) request the exact preset or a
// deterministic substitute. The note planner (control thread) and the synthesiser's
// program change (audio thread) select with the same rules, so both land on one preset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sf3.hpp"

namespace tarvik_soundfont::patch {

struct PresetEntry {
  std::string name;
  std::size_t preset_index = 0;  // position in the bank's preset list
  std::uint8_t drum_bit = 0;     // bit 7 of wBank: a marked drum
  std::uint8_t program = 0;      // low byte of wPreset
  std::uint8_t bank_msb = 0;
  std::uint8_t bank_lsb = 0;
  std::uint8_t is_drum = 0;  // drum_bit, or bank MSB 120/127 in an XG bank
};

// A request packed as gm_drum | program << 8 | bank MSB << 16 | bank LSB << 24.
constexpr std::uint32_t pack_request(std::uint8_t gm_drum, std::uint8_t program, std::uint8_t bank_msb,
                                     std::uint8_t bank_lsb) noexcept {
  return static_cast<std::uint32_t>(gm_drum) | (static_cast<std::uint32_t>(program) << 8) |
         (static_cast<std::uint32_t>(bank_msb) << 16) | (static_cast<std::uint32_t>(bank_lsb) << 24);
}

// Selection mode the note planner and the synthesiser pass.
inline constexpr std::uint8_t kEngineSelectionMode = 2;

// Control thread: the sorted, de-duplicated preset list (possibly empty).
std::vector<PresetEntry> build_preset_list(const sf3::SoundFont& bank);

// Any thread, the audio thread included (no allocation): the position of the chosen entry,
// nothing for an empty list. `mode` 0..3: modes 1 and 3 match melodic presets by bank LSB
// and read bank MSB 120/127 as percussion banks; 0 and 2 match by bank MSB.
std::optional<std::size_t> select_patch(std::span<const PresetEntry> entries, std::uint32_t request,
                                        std::uint8_t mode) noexcept;

}  // namespace tarvik_soundfont::patch
