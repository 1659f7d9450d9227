// The connection's resident drum samples as the program installer's drum-kit scheduling
// reads them.
#pragma once

#include <optional>
#include <string_view>

#include "asset_residency.hpp"
#include "program_installer.hpp"

namespace tarvik_engine_host::resident_drum_samples {

class ResidentDrumSamples final : public program_slot::DrumSampleSource {
 public:
  explicit ResidentDrumSamples(const asset_residency::AssetResidencyStore* store) : store_(store) {}
  // Connection thread (or a render worker while the connection waits).
  std::optional<drum_kit_worker::HeldSample> held_drum_sample(std::string_view asset_id) const override {
    if (store_ == nullptr) return std::nullopt;
    auto held = store_->held(asset_residency::AssetKind::DrumSample, asset_id);
    if (!held) return std::nullopt;
    return drum_kit_worker::HeldSample{held->bytes, static_cast<std::size_t>(held->length)};
  }

 private:
  const asset_residency::AssetResidencyStore* store_;
};

}  // namespace tarvik_engine_host::resident_drum_samples
