/*
 * Turns a bank's presets into one sorted list without duplicates, then maps a packed request to a
 * position in it. A request is tried as an exact match first unless it is for a drum channel in a
 * bank-MSB mode; after that come searches that loosen one condition at a time. Each search takes
 * the first hit in list order, so the sort in `build_preset_list` decides which substitute wins.
 * Every search ends in a fixed position, so a non-empty list always gives an answer.
 */
#include "patch.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_set>

namespace tarvik_soundfont::patch {
namespace {

// The first position whose entry satisfies `pred`.
template <typename Pred>
std::optional<std::size_t> first(std::span<const PresetEntry> entries, Pred pred) noexcept {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (pred(entries[i])) {
      return i;
    }
  }
  return std::nullopt;
}

// A drum only by its bank number. With drum_bit clear, it sorts among the melodic presets, ahead
// of the marked drums.
bool is_xg_drum(const PresetEntry& e) noexcept { return e.is_drum != 0 && e.drum_bit == 0; }

std::size_t xg_drum_search(std::span<const PresetEntry> entries, std::uint8_t program) noexcept {
  if (auto i = first(entries, [&](const PresetEntry& e) { return is_xg_drum(e) && e.program == program; })) {
    return *i;
  }
  // Programs 0 to 48 may fall back to a marked drum of the same number; from 49 up the first XG
  // drum is preferred.
  if (program < 49) {
    if (auto i =
            first(entries, [&](const PresetEntry& e) { return e.is_drum != 0 && e.program == program; })) {
      return *i;
    }
  }
  if (auto i = first(entries, is_xg_drum)) {
    return *i;
  }
  if (auto i = first(entries, [](const PresetEntry& e) { return e.is_drum != 0; })) {
    return *i;
  }
  // No drum at all: `select_patch` has already turned away an empty list, so position 0 exists.
  return 0;
}

// Step 6 as one ordered scan per rule over the candidates (program matches, is_drum
// clear), so nothing is allocated on the audio thread.
std::size_t melodic_search(std::span<const PresetEntry> entries, std::uint8_t program, std::uint8_t msb,
                           std::uint8_t lsb, bool lsb_mode) noexcept {
  auto candidate = [&](const PresetEntry& e) { return e.program == program && e.is_drum == 0; };
  const auto first_candidate = first(entries, candidate);
  // Without a melodic preset of this program the answer is position 0, whatever its program.
  if (!first_candidate) {
    return 0;
  }
  const auto bank_match = first(entries, [&](const PresetEntry& e) {
    return candidate(e) && (lsb_mode ? e.bank_lsb == lsb : e.bank_msb == msb);
  });
  if (bank_match) {
    return *bank_match;
  }
  if (lsb_mode && lsb == 64) {
    return *first_candidate;
  }
  // In mode 2 with MSB 8 and LSB 0, larger is 8; the MSB match has already failed, so only a
  // preset with bank LSB 8 can hit here.
  const std::uint8_t larger = std::max(lsb, msb);
  const auto either = first(entries, [&](const PresetEntry& e) {
    return candidate(e) && (e.bank_lsb == larger || e.bank_msb == larger);
  });
  return either ? *either : *first_candidate;
}

}  // namespace

std::vector<PresetEntry> build_preset_list(const sf3::SoundFont& bank) {
  std::vector<PresetEntry> all;
  all.reserve(bank.presets.size());
  for (std::size_t i = 0; i < bank.presets.size(); ++i) {
    PresetEntry e;
    e.name = bank.presets[i].name;
    e.preset_index = i;
    e.drum_bit = bank.drum_bit[i];
    e.program = static_cast<std::uint8_t>(bank.presets[i].preset & 0xFF);
    e.bank_msb = bank.bank_msb[i];
    e.bank_lsb = bank.bank_lsb[i];
    const bool xg_drum = bank.xg_bank && e.drum_bit == 0 && (e.bank_msb == 120 || e.bank_msb == 127);
    e.is_drum = (e.drum_bit != 0 || xg_drum) ? 1 : 0;
    all.push_back(std::move(e));
  }
  // Stable, so of presets with equal keys the earliest in the bank comes first and survives the
  // de-duplication below.
  std::stable_sort(all.begin(), all.end(), [](const PresetEntry& a, const PresetEntry& b) {
    return std::tie(a.drum_bit, a.program, a.bank_msb, a.bank_lsb) <
           std::tie(b.drum_bit, b.program, b.bank_msb, b.bank_lsb);
  });
  std::vector<PresetEntry> kept;
  kept.reserve(all.size());
  std::unordered_set<std::string> seen;
  for (PresetEntry& e : all) {
    // Marked drums are keyed by program alone: of two kits with program 0 in different banks, only
    // the lower bank stays.
    std::string key = e.drum_bit != 0 ? "DRUM:" + std::to_string(e.program)
                                      : std::to_string(e.bank_lsb) + ":" + std::to_string(e.bank_msb) + ":" +
                                            std::to_string(e.program);
    if (seen.insert(std::move(key)).second) {
      kept.push_back(std::move(e));
    }
  }
  return kept;
}

std::optional<std::size_t> select_patch(std::span<const PresetEntry> entries, std::uint32_t request,
                                        std::uint8_t mode) noexcept {
  if (entries.empty()) {
    return std::nullopt;
  }
  bool drum = (request & 1U) != 0;
  // The casts keep one byte each: 0x03080500 gives program 5, MSB 8, LSB 3 and no drum.
  const auto program = static_cast<std::uint8_t>(request >> 8);
  auto msb = static_cast<std::uint8_t>(request >> 16);
  auto lsb = static_cast<std::uint8_t>(request >> 24);
  const bool lsb_mode = mode == 1 || mode == 3;
  bool xg_search = false;
  // The request's own bank bytes are replaced, so the exact match below looks for a percussion
  // bank.
  if (drum && lsb_mode) {
    drum = false;
    msb = mode == 1 ? 120 : 127;
    lsb = 0;
    xg_search = true;
  } else {
    xg_search = lsb_mode && (msb == 120 || msb == 127);
  }
  if (drum) {
    if (auto i =
            first(entries, [&](const PresetEntry& e) { return e.drum_bit != 0 && e.program == program; })) {
      return i;
    }
    if (auto i =
            first(entries, [&](const PresetEntry& e) { return e.is_drum != 0 && e.program == program; })) {
      return i;
    }
    if (auto i = first(entries, [](const PresetEntry& e) { return e.drum_bit != 0; })) {
      return i;
    }
    if (auto i = first(entries, [](const PresetEntry& e) { return e.is_drum != 0; })) {
      return i;
    }
    return 0;
  }
  const auto exact = first(entries, [&](const PresetEntry& e) {
    return e.drum_bit == 0 && e.program == program && e.bank_lsb == lsb && e.bank_msb == msb;
  });
  // In a bank that is not XG, MSB 120 or 127 can be an ordinary melodic preset, which must not
  // answer a percussion request.
  if (exact && !(xg_search && !is_xg_drum(entries[*exact]))) {
    return exact;
  }
  if (xg_search) {
    return xg_drum_search(entries, program);
  }
  return melodic_search(entries, program, msb, lsb, lsb_mode);
}

}  // namespace tarvik_soundfont::patch
