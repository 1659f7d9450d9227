// The drum-kit catalogue: its kits in order, each with an id and the sample files its
// zones list. The embedded catalogue text is parsed once for the life of the process.
//
// Stand-in until the instruments land: no catalogue is embedded yet, so `catalogue()`
// is absent (callers then behave as if no kit exists) unless tests install one.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "payload.hpp"

namespace tarvik_engine_host::drum_kits {

struct DrumKit {
  std::string id;
  std::vector<std::string> sample_asset_ids;  // "drum-sha256:..." of its sample files
  bool operator==(const DrumKit&) const = default;
};

// The kit a track plays: its position in the catalogue and the kit itself.
struct KitChoice {
  std::size_t index = 0;
  const DrumKit* kit = nullptr;
};

struct DrumCatalogue {
  std::vector<DrumKit> kits;

  // Connection thread: for a track whose "instrument"."instrumentId" is "drum-sampler",
  // the kit of "values"."kit" (rounded half away from zero, clamped to the kits; the
  // first kit when missing or not finite); for any other track, or without kits, none.
  std::optional<KitChoice> kit_for_track(const payload::Payload& track) const;
};

// Start-up thread: parses the embedded catalogue once for the life of the process;
// nothing, or the text of the parse failure. Stand-in: nothing to parse yet.
std::expected<void, std::string> validate();

// Any thread: the parsed catalogue, or nullptr when it is absent or does not parse.
const DrumCatalogue* catalogue();

// Tests: replaces the process-wide catalogue (nullopt: absent). Not thread-safe; call
// before other threads read the catalogue.
void set_catalogue_for_tests(std::optional<DrumCatalogue> catalogue);

}  // namespace tarvik_engine_host::drum_kits
