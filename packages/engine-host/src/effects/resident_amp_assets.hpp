// The connection's resident amp models and cabinet impulse responses as the amp and
// cabinet residences read them when they settle (the program area adapts the asset
// residency store to this).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "media_decode.hpp"

namespace tarvik_engine_host::resident_amp_assets {

class ResidentAmpAssets {
 public:
  // Connection thread: the bytes of the resident amp model `id`, or null.
  virtual std::shared_ptr<const std::vector<std::uint8_t>> amp_model(std::string_view id) const = 0;
  // Connection thread: none when the cabinet response `id` is not resident; otherwise its
  // decoded audio (null when the resident asset holds none).
  virtual std::optional<std::shared_ptr<const media_decode::DecodedAudio>> cab_ir(std::string_view id) const = 0;

 protected:
  ~ResidentAmpAssets() = default;
};

}  // namespace tarvik_engine_host::resident_amp_assets
