// The objects a connection of the engine host owns besides its timeline, and the
// operations the link calls on them: session gate, parameter overlay, source store,
// resident-asset store, the assets connection when an asset library is configured, and
// the control stream.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "asset_library.hpp"
#include "asset_residency.hpp"
#include "assets_connection.hpp"
#include "capture.hpp"
#include "control_servant.hpp"
#include "device_list.hpp"
#include "effect_telemetry.hpp"
#include "link.hpp"
#include "link_frames.hpp"
#include "params.hpp"
#include "preview_contract.hpp"
#include "program_installer.hpp"
#include "recording.hpp"
#include "render_resources.hpp"
#include "render_share.hpp"
#include "session_gate.hpp"
#include "sources.hpp"

namespace tarvik_engine_host::host_services {

using payload::Payload;
using transport_clock::Events;
using transport_clock::HostError;

// A connection's capture backend and device surface (both empty on hosts without them).
struct CaptureServices {
  std::unique_ptr<capture::CaptureBackend> backend;
  devices::DevicesSurface devices;
};

// What the audio bring-up hands to its connection's objects: the installer, the render
// share and the mount of fresh instruments for offline renders (both owned by the
// bring-up as well), and the capture backend with the devices surface.
struct AudioParts {
  std::shared_ptr<program_slot::ProgramInstaller> installer;
  std::shared_ptr<render_share::RenderShare> share;
  render_offline::InstrumentMount instrument_mount;  // empty: no instrument bank
  CaptureServices capture;
};

class HostServices final : public link::ConnectionServices {
 public:
  // Connection thread, at set-up, in this order: the resident-asset store over a copy
  // of the audio-cache root, the assets connection (registered with `queue` when there
  // is one), the source store over a copy of the root, the overlay, the recording
  // surface over the capture backend and the devices surface.
  HostServices(const std::optional<std::filesystem::path>& audio_cache_root,
               std::shared_ptr<asset_library::AssetLibrary> library,
               const std::shared_ptr<outbound::Outbound>& queue, CaptureServices capture = {});

  // Connection thread: the preview-contract host's objects: no audio-cache root, no
  // asset library; a program installer at 44,100 Hz over a new slot, given a render
  // share (44,100 Hz, 2 channels, not playing) and the sending end of a preview queue,
  // and the preview contract over the receiving end and the share.
  static std::unique_ptr<HostServices> preview_contract_host();

  // Connection thread: the recording contract host's objects: the resident-asset store,
  // assets connection and source store as for the stepped host, a scripted capture
  // backend over an outgoing queue of capacity 64 that nobody drains, its input
  // reported as opened with 1 channel at 48,000 Hz, and the two scripted device rows.
  static std::unique_ptr<HostServices> recording_contract_host(
      const std::optional<std::filesystem::path>& audio_cache_root,
      std::shared_ptr<asset_library::AssetLibrary> library);

  // Connection thread: an audio-mode connection's objects: those of the stepped host
  // (assets connection registered with `queue`), the recording surface over the parts'
  // capture backend and devices surface, and the parts' installer, which every program
  // refresh derives and installs through and whose drum-kit worker reports to `queue`.
  static std::unique_ptr<HostServices> audio_host(const std::optional<std::filesystem::path>& audio_cache_root,
                                                  std::shared_ptr<asset_library::AssetLibrary> library,
                                                  const std::shared_ptr<outbound::Outbound>& queue, AudioParts parts);

  void bind(engine_servant::EngineServantContext& context) override;
  std::optional<std::uint32_t> follow_share_rate() override;
  void activate_kits() override;
  std::optional<std::uint32_t> installer_sample_rate() const override;
  std::uint64_t monitor_generation() const override { return recording_surface_.monitor_version(); }
  bool accepted_session(const Payload& request, const Payload& result) override;
  std::optional<std::optional<timeline::LoopRegion>> session_loop_region() const override;
  void clear_overlay() override { overlay_.clear(); }
  link::Refresh after_request(const Payload& request, const Payload& result) override;
  link::Refresh after_post(const Payload& request) override;
  // Without an installer: effect and kit readiness from the resident-asset store.
  Events refresh_program(bool parameters_only) override;
  // The offline render on a worker thread of its own.
  std::optional<std::expected<link::RenderOutcome, link::LinkFault>> serve_render(link::Connection& connection,
                                                                                std::uint64_t id,
                                                                                const Payload& payload) override;
  std::expected<std::pair<Events, Payload>, HostError> control_request(const clock::MonotonicClock& clock,
                                                                        timeline::Timeline& timeline,
                                                                        const Payload& payload) override;
  std::expected<Events, HostError> control_post(const Payload& payload) override;
  Payload control_error_notice(const HostError& error) override;

  // Connection thread, before serving: how offline renders mount their instruments (an
  // audio connection with a bank; without one, renders of instrument tracks are refused).
  void set_instrument_mount(render_offline::InstrumentMount mount) { instrument_mount_ = std::move(mount); }

  const session_gate::SessionGate& gate() const { return gate_; }
  const params::ParamOverlay& overlay() const { return overlay_; }
  const recording::RecordingSurface& recording_surface() const { return recording_surface_; }

 private:
  asset_residency::AssetResidencyStore residency_;
  std::optional<assets_connection::AssetsConnection> assets_;
  sources::SourceStore sources_;
  session_gate::SessionGate gate_;
  params::ParamOverlay overlay_;
  recording::RecordingSurface recording_surface_;
  devices::DevicesSurface devices_;
  control_servant::RecordingControl recording_;
  std::shared_ptr<render_share::RenderShare> share_;
  std::unique_ptr<engine_servant::ShareWords> share_words_;
  std::shared_ptr<program_slot::ProgramInstaller> installer_;
  // Which effects the page watches, behind the connection's watch mutex (connections
  // with an installer and a render share).
  std::mutex telemetry_watches_mutex_;
  effect_telemetry::EffectTelemetryWatches telemetry_watches_;
  // Audio mode: program refreshes go through the installer; offline renders mount this.
  bool audio_mode_ = false;
  render_offline::InstrumentMount instrument_mount_;
  std::unique_ptr<preview_contract::PreviewContract> contract_;
  link_frames::ReportMaps reports_;
};

// Any thread: the configuration of a connection served with these objects: the audio-cache root
// (canonical) and the asset library, each optional.
link::ConnectionConfig connection_config(std::optional<std::filesystem::path> audio_cache_root,
                                         std::shared_ptr<asset_library::AssetLibrary> library);

// The configuration of a preview-contract connection (`preview_contract_host`).
link::ConnectionConfig preview_contract_config();

// The configuration of a recording-contract connection (`recording_contract_host`).
link::ConnectionConfig recording_contract_config(std::optional<std::filesystem::path> audio_cache_root,
                                                 std::shared_ptr<asset_library::AssetLibrary> library);

// The configuration of the audio-mode connection; the parts are handed over to the one
// connection that asks for them (a second request gets a connection without them).
link::ConnectionConfig audio_config(std::optional<std::filesystem::path> audio_cache_root,
                                    std::shared_ptr<asset_library::AssetLibrary> library,
                                    std::shared_ptr<std::optional<AudioParts>> parts);

// The recording contract host's scripted device rows: "scripted:input" ("Scripted
// Input") and "scripted:output" ("Scripted Output"), each the default of its kind.
std::shared_ptr<const devices::DeviceEnumerator> scripted_devices();

// The command and watch words of a render share as the engine servant writes them.
class RenderShareWords final : public engine_servant::ShareWords {
 public:
  explicit RenderShareWords(std::shared_ptr<render_share::RenderShare> share) : share_(std::move(share)) {}
  void post_metronome_command(std::uint64_t code) override;
  void change_send_watch(bool watch) override;
  void store_telemetry_watch(std::uint64_t word) override;

 private:
  std::shared_ptr<render_share::RenderShare> share_;
};

}  // namespace tarvik_engine_host::host_services
