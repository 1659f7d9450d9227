/*
 * Connects a servant's source and asset hooks to one source store and one residency store. Source
 * calls hand on their arguments as a positional array. Asset calls translate the kind on the way
 * in, and the two registrations also translate the store's outcome or refusal on the way out. The
 * hooks capture both stores by reference and own neither.
 */
#include "media_surfaces.hpp"

namespace tarvik_engine_host::media_surfaces {

namespace {

using engine_servant::AssetRegistration;
using payload::Payload;
using transport_clock::HostError;

// Arguments that are not an array count as an empty list. The static gives that case something
// lasting to refer to; otherwise the result points into `args` and lives no longer than it does.
const payload::Array& positional(const Payload& args) {
  static const payload::Array none;
  const payload::Array* list = args.as_array();
  return list != nullptr ? *list : none;
}

std::expected<AssetRegistration, HostError> answer(
    std::expected<asset_residency::RegistrationOutcome, asset_residency::ResidencyRefusal> outcome) {
  if (!outcome) return std::unexpected(asset_residency::asset_refusal(outcome.error()));
  return AssetRegistration{outcome->status == asset_residency::RegistrationStatus::AlreadyResident,
                           std::move(outcome->content_id), outcome->byte_length};
}

}  // namespace

asset_residency::AssetKind residency_kind(engine_servant::AssetKind kind) noexcept {
  switch (kind) {
    case engine_servant::AssetKind::NamModel:
      return asset_residency::AssetKind::NamModel;
    case engine_servant::AssetKind::CabIr:
      return asset_residency::AssetKind::CabIr;
    case engine_servant::AssetKind::Soundfont:
      return asset_residency::AssetKind::Soundfont;
    case engine_servant::AssetKind::DrumSample:
      return asset_residency::AssetKind::DrumSample;
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so a compiler
  // can warn when a new enumerator lacks a case.
  return asset_residency::AssetKind::NamModel;
}

void bind(engine_servant::Surfaces& surfaces, sources::SourceStore& sources,
          asset_residency::AssetResidencyStore& assets) {
  surfaces.sources_request = [&sources](std::string_view method, const Payload& args) {
    return sources::handle_request(sources, method, positional(args));
  };
  surfaces.sources_post = [&sources](std::string_view method, const Payload& args) {
    return sources::handle_post(sources, method, positional(args));
  };
  surfaces.asset_register = [&assets](engine_servant::AssetKind kind, const std::string& id,
                                      const payload::Bytes& bytes) {
    return answer(assets.register_bytes(residency_kind(kind), id, bytes));
  };
  surfaces.asset_register_by_content_id = [&assets](engine_servant::AssetKind kind, const std::string& id,
                                                    const std::string& key) {
    return answer(assets.register_by_content_id(residency_kind(kind), id, key));
  };
  // Reports success for whatever id is given; the store's release passes no refusal back through
  // here.
  surfaces.asset_release = [&assets](engine_servant::AssetKind kind,
                                     const std::string& id) -> std::expected<void, HostError> {
    assets.release(residency_kind(kind), id);
    return {};
  };
}

}  // namespace tarvik_engine_host::media_surfaces
