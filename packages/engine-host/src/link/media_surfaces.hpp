// The "sources" and "assetResidency" surfaces of the engine servant, served by a
// connection's source store and resident-asset store.
#pragma once

#include "asset_residency.hpp"
#include "engine_servant.hpp"
#include "sources.hpp"

namespace tarvik_engine_host::media_surfaces {

// Any thread: the store's kind for the servant's kind.
asset_residency::AssetKind residency_kind(engine_servant::AssetKind kind) noexcept;

// Connection thread: points the servant's source and asset hooks at the stores, which
// must outlive every call served through `surfaces`.
void bind(engine_servant::Surfaces& surfaces, sources::SourceStore& sources,
          asset_residency::AssetResidencyStore& assets);

}  // namespace tarvik_engine_host::media_surfaces
