// The program refresh after an engine call: re-derives and installs the render program
// through the connection's program installer, settles the amp stages, stages drum kits,
// and turns what the page must learn about the result into event payloads, in this
// order: a mix-graph failure ("engine-error"), "source-rate-refused", "engine-notice",
// "effect-device-state", "drum-kit-state". Connection thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "amp_core.hpp"
#include "asset_residency.hpp"
#include "asset_transition.hpp"
#include "derive_edges.hpp"
#include "host_notice.hpp"
#include "payload.hpp"
#include "transport_clock.hpp"

namespace tarvik_engine_host::link_frames {

using asset_transition::EffectAssetRequirements;
using asset_transition::EffectResidencyTransition;
using asset_transition::KitAssetRequirements;
using transport_clock::Events;

// An amp effect whose model is not (yet) loaded, with the refusal when loading failed.
struct UnpreparedAmpEffect {
  std::string effect_id;
  std::optional<tarvik_amp::amp_core::AmpModelRefusal> refusal;
};

// An amp effect whose model is loaded, with the model's native sample rate (Hz).
struct PreparedAmpEffect {
  std::string effect_id;
  double native_sample_rate = 0.0;
};

// What one derivation and installation reported.
struct InstallReport {
  std::optional<std::string> graph_error;  // the mix graph did not compile: its message
  std::vector<derive_edges::SourceRateRefusal> rate_refusals;
};

struct SettleReport {
  std::vector<host_notice::HostNotice> notices;
  bool changed = false;
};

// The operations of the connection's program installer that the refresh calls; the
// connection binds its session-independent inputs (source store, overlay, recording
// surface) into its implementation.
class RefreshInstaller {
 public:
  virtual ~RefreshInstaller() = default;
  virtual InstallReport install_with_graph(const payload::Payload& mirror, bool parameters_only) = 0;
  virtual SettleReport settle_amp_stages(asset_residency::AssetResidencyStore& assets, bool parameters_only) = 0;
  virtual void schedule_drum_kits(const payload::Payload& mirror, asset_residency::AssetResidencyStore& assets) = 0;
  virtual std::vector<UnpreparedAmpEffect> unprepared_amp_effects() const = 0;
  virtual std::vector<PreparedAmpEffect> prepared_amp_effects() const = 0;
  virtual std::vector<std::string> unprepared_drum_kits() const = 0;
};

// What the page last heard of each neural amp effect, kept across refreshes.
struct ReportMaps {
  std::map<std::string, std::optional<std::string>> reasons;  // effect id -> reason code
  std::map<std::string, std::optional<double>> rates;         // effect id -> native rate, Hz
};

// Connection thread: the refresh. `mirror` null = no session yet (no events).
// `installer` null = a host without installer (readiness then comes from the
// resident-asset store alone).
Events refresh_program(const payload::Payload* mirror, RefreshInstaller* installer,
                       asset_residency::AssetResidencyStore& assets, ReportMaps& reports, bool parameters_only);

// Any thread: the neural amp effects of the session that need assets, in track and effect order.
std::vector<EffectAssetRequirements> asset_requirements(const payload::Payload& mirror);

// Any thread: the catalogue kits of the session's tracks with their samples, in track order; empty
// without a catalogue.
std::vector<KitAssetRequirements> kit_asset_requirements(const payload::Payload& mirror);

// Any thread: the supplementary transitions; each skips effects already in `so_far`.
std::vector<EffectResidencyTransition> reason_only_transitions(
    const ReportMaps& reports, const std::vector<EffectAssetRequirements>& required,
    const std::vector<EffectResidencyTransition>& so_far, const std::vector<UnpreparedAmpEffect>& unprepared);
std::vector<EffectResidencyTransition> rate_only_transitions(const ReportMaps& reports,
                                                             const std::vector<EffectAssetRequirements>& required,
                                                             const std::vector<EffectResidencyTransition>& so_far,
                                                             const std::vector<UnpreparedAmpEffect>& unprepared,
                                                             const std::vector<PreparedAmpEffect>& prepared);
std::vector<EffectResidencyTransition> rate_loss_transitions(const ReportMaps& reports,
                                                             const std::vector<EffectResidencyTransition>& so_far,
                                                             const std::vector<UnpreparedAmpEffect>& unprepared,
                                                             const std::vector<PreparedAmpEffect>& prepared);

// Any thread: {"type": "effect-device-state", "effectId", "state": "ready" | "failed",
// "nativeSampleRate"? (ready with a rate), "reason"? (not ready with a refusal)}.
payload::Payload effect_device_state_event(const EffectResidencyTransition& transition,
                                           const std::optional<tarvik_amp::amp_core::AmpModelRefusal>& refusal,
                                           std::optional<double> native_sample_rate);

// Any thread: {"type": "output-sample-rate-changed"}.
payload::Payload output_sample_rate_changed_event();

}  // namespace tarvik_engine_host::link_frames
