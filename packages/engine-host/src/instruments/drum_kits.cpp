#include "drum_kits.hpp"

#include <cmath>

#include "saturate.hpp"

namespace tarvik_engine_host::drum_kits {

namespace {

std::optional<DrumCatalogue>& installed() {
  static std::optional<DrumCatalogue> catalogue;
  return catalogue;
}

}  // namespace

std::optional<KitChoice> DrumCatalogue::kit_for_track(const payload::Payload& track) const {
  const payload::Payload* instrument = track.get("instrument");
  if (instrument == nullptr || !instrument->is_object() || kits.empty()) {
    return std::nullopt;
  }
  const payload::Payload* id = instrument->get("instrumentId");
  if (id == nullptr || id->as_string() == nullptr || *id->as_string() != "drum-sampler") {
    return std::nullopt;
  }
  std::size_t index = 0;
  const payload::Payload* values = instrument->get("values");
  const payload::Payload* kit = values != nullptr ? values->get("kit") : nullptr;
  if (kit != nullptr && kit->as_number() != nullptr && std::isfinite(*kit->as_number())) {
    index = tarvik_common::saturate::round_to_int<std::size_t>(*kit->as_number());
    index = std::min(index, kits.size() - 1);
  }
  return KitChoice{index, &kits[index]};
}

const DrumCatalogue* catalogue() {
  const auto& c = installed();
  return c ? &*c : nullptr;
}

void set_catalogue_for_tests(std::optional<DrumCatalogue> catalogue) { installed() = std::move(catalogue); }

std::expected<void, std::string> validate() { return {}; }

}  // namespace tarvik_engine_host::drum_kits
