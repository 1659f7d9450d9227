// The drum-kit catalogue: the kits the drum sampler plays, each mapping MIDI notes to
// velocity zones of sample files, with the General MIDI drum alias table and the
// sample integrity list that pins every file to its SHA-256 and byte length. All three
// are embedded texts, parsed together once per process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload.hpp"

namespace tarvik_engine_host::drum_kits {

// Encoded bytes that one kit's integrity entries may declare in all.
inline constexpr std::uint64_t kKitByteBudget = 67'108'864;

// Resident-asset ids of drum samples: this prefix and the pinned digest.
inline constexpr std::string_view kSampleIdPrefix = "drum-sha256:";

struct DrumZone {
  std::vector<std::string> samples;  // file names, written order
  float lo = 0.0F;                   // velocity bounds on the session's 0..1 scale
  float hi = 1.0F;
  bool operator==(const DrumZone&) const = default;
};

struct DrumNote {
  std::uint8_t note = 0;  // 0..127
  std::vector<DrumZone> zones;
  bool operator==(const DrumNote&) const = default;
};

struct DrumKit {
  std::string id;
  std::string name;
  std::vector<DrumNote> notes;  // written order of "zones"
  // Derived when the catalogue is parsed: the resident-asset id of each distinct sample
  // file in order of first appearance (notes, zones, samples), empty where the integrity
  // list pins no digest. What the installer stages and the asset surfaces report.
  std::vector<std::string> sample_asset_ids;
  bool operator==(const DrumKit&) const = default;

  // Any thread: the distinct sample file names in order of first appearance.
  std::vector<std::string> sample_files() const;
};

// The kit a track plays: its position in the catalogue and the kit itself.
struct KitChoice {
  std::size_t index = 0;
  const DrumKit* kit = nullptr;
};

struct DrumCatalogue {
  std::vector<DrumKit> kits;                                     // catalogue order = kit index
  std::array<std::optional<std::uint8_t>, 128> aliases{};        // key -> note it plays
  // kit id -> file name -> lower-case digest
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sample_digests;

  // Connection thread: for a track whose "instrument"."instrumentId" is "drum-sampler",
  // the kit of "instrument"."values"."kit" (rounded half away from zero, clamped to the
  // kits; the first kit when it is missing, not a number or not finite). None for any
  // other track, or without kits.
  std::optional<KitChoice> kit_for_track(const payload::Payload& track) const;

  // Any thread: "drum-sha256:" and the digest the integrity list pins for that kit's
  // file, or none.
  std::optional<std::string> sample_asset_id(std::string_view kit_id, std::string_view file) const;
};

// Any thread: the catalogue of the three texts, or the first failure's message.
std::expected<DrumCatalogue, std::string> parse_catalogue(std::string_view catalogue_text,
                                                          std::string_view alias_text,
                                                          std::string_view integrity_text);

// Any thread: the process-wide parse of the three embedded texts (the Part's PARSED cell):
// made on first access, a thread arriving meanwhile waits; a failure is kept and never
// retried.
const std::expected<DrumCatalogue, std::string>& parsed();

// Start-up thread: forces the parse; nothing, or a copy of the failure message.
std::expected<void, std::string> validate();

// Any thread: the catalogue every user reads (the one tests installed, else the parsed
// one), or nullptr when the embedded texts did not parse (then no kit exists).
const DrumCatalogue* catalogue();

// Tests: installs a catalogue in place of the parsed one (nullopt: the parsed one again).
// Not thread-safe; call before other threads read the catalogue.
void set_catalogue_for_tests(std::optional<DrumCatalogue> catalogue);
// Tests: as if the embedded texts had not parsed (`catalogue` gives nullptr) until the next
// `set_catalogue_for_tests`. Not thread-safe, like it.
void set_catalogue_failed_for_tests();

}  // namespace tarvik_engine_host::drum_kits
