// What an offline render may use of its connection: the source store and resident-asset
// store (read while the connection thread waits), the installer's instrument mount when
// it has one, and the render's cancel token.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "host_error.hpp"
#include "instrument.hpp"
#include "soundfont_prepare.hpp"
#include "payload.hpp"
#include "render_cancel.hpp"
#include "render_request.hpp"

namespace tarvik_engine_host::sources {
class SourceStore;
}
namespace tarvik_engine_host::asset_residency {
class AssetResidencyStore;
}

namespace tarvik_engine_host::render_offline {

// Fresh instrument instances for one render, mounted at its sample rate.
struct MountedInstruments {
  std::vector<instrument::InstrumentState> instances;
  std::vector<tarvik_soundfont::prepare::NotePlanner> planners;  // one per instance
};
// Render worker: mounts fresh instances (and their note planners) at the given rate.
using InstrumentMount = std::function<MountedInstruments(std::uint32_t sample_rate)>;

inline constexpr std::chrono::seconds kKitPreparationTimeout{5};

struct RenderResources {
  InstrumentMount instrument_mount;  // empty: this connection mounted no instrument bank
  const sources::SourceStore* sources = nullptr;
  const asset_residency::AssetResidencyStore* assets = nullptr;
  std::shared_ptr<render_cancel::RenderCancelToken> cancel;
  std::chrono::milliseconds kit_preparation_timeout = kKitPreparationTimeout;

  // Connection thread: resources with a fresh token.
  static RenderResources create(const sources::SourceStore* sources, const asset_residency::AssetResidencyStore* assets,
                                InstrumentMount mount) {
    return RenderResources{std::move(mount), sources, assets, render_cancel::RenderCancelToken::create(),
                           kKitPreparationTimeout};
  }
  // Connection thread: the same resources with the caller's token.
  RenderResources with_cancel(std::shared_ptr<render_cancel::RenderCancelToken> token) const {
    RenderResources copy = *this;
    copy.cancel = std::move(token);
    return copy;
  }
};

// Render worker: renders one request to its result payload, or fails with a message.
using RenderFunction = std::function<std::expected<payload::Payload, transport_clock::HostError>(
    const render_request::RenderRequest&, const RenderResources&)>;

}  // namespace tarvik_engine_host::render_offline
