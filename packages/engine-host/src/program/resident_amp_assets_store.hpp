// The connection's resident amp models and cabinet impulse responses as the amp and
// cabinet residences read them when they settle.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "asset_residency.hpp"
#include "resident_amp_assets.hpp"

namespace tarvik_engine_host::resident_amp_assets_store {

class ResidentAmpAssetsStore final : public resident_amp_assets::ResidentAmpAssets {
 public:
  // `store` may be null: nothing is resident.
  explicit ResidentAmpAssetsStore(const asset_residency::AssetResidencyStore* store) : store_(store) {}

  std::shared_ptr<const std::vector<std::uint8_t>> amp_model(std::string_view id) const override {
    if (store_ == nullptr) return nullptr;
    auto held = store_->held(asset_residency::AssetKind::NamModel, id);
    return held ? held->bytes : nullptr;
  }

  std::optional<std::shared_ptr<const media_decode::DecodedAudio>> cab_ir(std::string_view id) const override {
    if (store_ == nullptr) return std::nullopt;
    auto held = store_->held(asset_residency::AssetKind::CabIr, id);
    if (!held) return std::nullopt;
    if (!held->cab_pcm) return std::shared_ptr<const media_decode::DecodedAudio>{};
    const media_decode::DecodedAudio* pcm = &*held->cab_pcm;
    return std::shared_ptr<const media_decode::DecodedAudio>(std::move(held), pcm);
  }

 private:
  const asset_residency::AssetResidencyStore* store_;
};

}  // namespace tarvik_engine_host::resident_amp_assets_store
