// The four kinds of user asset. The kind name doubles as the asset library's folder
// name and as the "kind" text of records, call arguments and events; the prefix starts
// every id the library mints for content of that kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvik_engine_host::asset_residency {

enum class AssetKind : std::uint8_t {
  NamModel = 0,
  CabIr = 1,
  Soundfont = 2,
  DrumSample = 3,
};

// Every kind, in index order (also the order in which the library creates its folders).
inline constexpr std::array<AssetKind, 4> kAllAssetKinds = {AssetKind::NamModel, AssetKind::CabIr,
                                                            AssetKind::Soundfont, AssetKind::DrumSample};

// Any thread: "nam-model", "cab-ir", "soundfont" or "drum-sample".
constexpr std::string_view kind_name(AssetKind kind) noexcept {
  switch (kind) {
    case AssetKind::NamModel:
      return "nam-model";
    case AssetKind::CabIr:
      return "cab-ir";
    case AssetKind::Soundfont:
      return "soundfont";
    case AssetKind::DrumSample:
      return "drum-sample";
  }
  return "nam-model";
}

// Any thread: the prefix of ids minted from content of this kind.
constexpr std::string_view id_prefix(AssetKind kind) noexcept {
  switch (kind) {
    case AssetKind::NamModel:
      return "user-sha256:";
    case AssetKind::CabIr:
      return "user-cab-sha256:";
    case AssetKind::Soundfont:
      return "user-sf-sha256:";
    case AssetKind::DrumSample:
      return "drum-sha256:";
  }
  return "user-sha256:";
}

// Any thread: the kind whose name is exactly `name` (case-sensitive), or none.
constexpr std::optional<AssetKind> parse_asset_kind(std::string_view name) noexcept {
  for (AssetKind kind : kAllAssetKinds) {
    if (kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

}  // namespace tarvik_engine_host::asset_residency
