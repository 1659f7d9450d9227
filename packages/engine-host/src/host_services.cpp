/*
 * Gathers what one connection owns (session gate, parameter overlay, asset residency, sample
 * sources, optional asset library link) and routes the link layer's calls to the code that does
 * the work. Bound surfaces let the engine servant reach that state through callbacks; the
 * remaining methods answer questions about sessions, refreshes, rendering and control. The session
 * mirror held by the gate feeds both the loop region and the program refresh. At the end, a
 * factory builds a separate set of services for each connection, while the asset library behind
 * them is shared.
 */
#include "host_services.hpp"

#include "assets_servant.hpp"
#include "derive_edges.hpp"
#include "render_dispatch.hpp"
#include "render_offline.hpp"

namespace tarvik_engine_host::host_services {

namespace {

// The positional arguments; a non-array "args" counts as none.
const payload::Array& positional(const Payload& args) {
  // Static because the function returns a reference: an empty local array would be gone before the
  // caller read it. The other branch refers into args, so the result must not outlive the payload.
  static const payload::Array none;
  const payload::Array* array = args.as_array();
  return array != nullptr ? *array : none;
}

// Reduces the residency store's status to one flag, true when the bytes were already resident.
engine_servant::AssetRegistration registration(const asset_residency::RegistrationOutcome& outcome) {
  return engine_servant::AssetRegistration{outcome.status == asset_residency::RegistrationStatus::AlreadyResident,
                                           outcome.content_id, outcome.byte_length};
}

}  // namespace

// A null library leaves assets_ empty, which bind later reads as a connection with no asset
// requests.
HostServices::HostServices(const std::optional<std::filesystem::path>& audio_cache_root,
                           std::shared_ptr<asset_library::AssetLibrary> library,
                           const std::shared_ptr<outbound::Outbound>& queue)
    : residency_(asset_residency::AssetResidencyStore::with_audio_cache_root(audio_cache_root)),
      assets_(library ? std::optional(assets_connection::AssetsConnection::open(std::move(library), queue))
                      : std::nullopt),
      sources_(sources::SourceStore::with_audio_cache_root(audio_cache_root)) {}

// Each callback captures a raw this, so the surfaces must not be called once this object is
// destroyed. Nothing is copied: all callbacks work on the same members, so an asset registered
// here is what a later refresh or render finds in residency_.
void HostServices::bind(engine_servant::EngineServantContext& context) {
  engine_servant::Surfaces& s = context.surfaces;
  s.session_apply = [this](const Payload& document) { return gate_.apply(document); };
  s.session_reboot = [this](const Payload& arguments) { return gate_.reboot(arguments); };
  s.params_post = [this](std::string_view method, const Payload& args) {
    return params::handle_post(overlay_, method, args);
  };
  s.sources_request = [this](std::string_view method, const Payload& args) {
    return sources::handle_request(sources_, method, positional(args));
  };
  s.sources_post = [this](std::string_view method, const Payload& args) {
    return sources::handle_post(sources_, method, positional(args));
  };
  s.asset_register = [this](engine_servant::AssetKind kind, const std::string& id, const payload::Bytes& bytes)
      -> std::expected<engine_servant::AssetRegistration, HostError> {
    // A store error is translated to a HostError here, so callers of the surface see one error
    // type whichever way the asset was registered.
    auto outcome = residency_.register_bytes(kind, id, bytes);
    if (!outcome) return std::unexpected(asset_residency::asset_refusal(outcome.error()));
    return registration(*outcome);
  };
  s.asset_register_by_content_id = [this](engine_servant::AssetKind kind, const std::string& id,
                                          const std::string& key)
      -> std::expected<engine_servant::AssetRegistration, HostError> {
    auto outcome = residency_.register_by_content_id(kind, id, key);
    if (!outcome) return std::unexpected(asset_residency::asset_refusal(outcome.error()));
    return registration(*outcome);
  };
  s.asset_release = [this](engine_servant::AssetKind kind, const std::string& id) -> std::expected<void, HostError> {
    residency_.release(kind, id);
    return {};
  };
  // Without a library the surface is left as the context had it; the callback dereferences
  // assets_, so it may only be installed when that holds a value.
  if (assets_) {
    s.assets_request = [this](Events& events, std::string_view method, const Payload& args) {
      return assets_servant::handle_request(*assets_, events, method, args);
    };
  }
}

bool HostServices::accepted_session(const Payload& request, const Payload& result) {
  return derive_edges::accepted_session(request, result);
}

// The two optional layers differ: an empty outer value means no session mirror exists yet, while
// an inner value, empty or not, is what the mirror says about the loop.
std::optional<std::optional<timeline::LoopRegion>> HostServices::session_loop_region() const {
  const std::shared_ptr<const Payload> mirror = gate_.mirror();
  if (!mirror) return std::nullopt;
  return derive_edges::session_loop_region(*mirror);
}

link::Refresh HostServices::after_request(const Payload& request, const Payload& result) {
  return derive_edges::after_request(request, result);
}

link::Refresh HostServices::after_post(const Payload& request) { return derive_edges::after_post(request); }

// The local shared pointer keeps the mirror alive for the whole refresh even if the gate replaces
// it meanwhile; with no session yet, a null pointer is passed on.
Events HostServices::refresh_program(bool parameters_only) {
  const std::shared_ptr<const Payload> mirror = gate_.mirror();
  return link_frames::refresh_program(mirror.get(), nullptr, residency_, reports_, parameters_only);
}

// The render resources point at this object's own stores, so they must not be used after it is
// gone.
std::optional<std::expected<link::RenderOutcome, link::LinkFault>> HostServices::serve_render(
    link::Connection& connection, std::uint64_t id, const Payload& payload) {
  return render_dispatch::serve(connection.socket(), connection.queue(), id, payload,
                                render_offline::RenderResources::create(&sources_, &residency_, {}),
                                render_offline::render);
}

std::expected<std::pair<Events, Payload>, HostError> HostServices::control_request(const clock::MonotonicClock& clock,
                                                                                    timeline::Timeline& timeline,
                                                                                    const Payload& payload) {
  // The contract is lent as a raw pointer; contract_ keeps ownership.
  auto answer = control_servant::handle_request(clock, timeline, contract_.get(), payload);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::pair{std::move(answer->events), std::move(answer->reply)};
}

std::expected<Events, HostError> HostServices::control_post(const Payload& payload) {
  return control_servant::handle_post(gate_, recording_, contract_.get(), payload);
}

Payload HostServices::control_error_notice(const HostError& error) { return control_servant::error_notice(error); }

link::ConnectionConfig connection_config(std::optional<std::filesystem::path> audio_cache_root,
                                         std::shared_ptr<asset_library::AssetLibrary> library) {
  link::ConnectionConfig config;
  config.services = [root = std::move(audio_cache_root), library = std::move(library)](
             const std::shared_ptr<outbound::Outbound>& queue) -> std::unique_ptr<link::ConnectionServices> {
    // Runs once per connection, so root and library are copied from the closure rather than moved;
    // a move would leave nothing for the next connection.
    return std::make_unique<HostServices>(root, library, queue);
  };
  return config;
}

}  // namespace tarvik_engine_host::host_services
