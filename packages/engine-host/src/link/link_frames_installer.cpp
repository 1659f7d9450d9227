/*
 * Forwards each refresh step to the program installer with the bound sources, overlay and
 * monitors, and converts the results into the refresh's own report types. It keeps no state of its
 * own beyond those references.
 */
#include "link_frames_installer.hpp"

#include "resident_amp_assets_store.hpp"
#include "resident_drum_samples.hpp"

namespace tarvik_engine_host::link_frames {

InstallReport InstallerRefresh::install_with_graph(const payload::Payload& mirror, bool parameters_only) {
  program::Derived derived = installer_.install_with_graph(mirror, sources_, overlay_, monitors_, parameters_only);
  InstallReport report;
  // `derived` is a local result, so its strings can be moved out; an absent refusal leaves
  // graph_error empty, which the refresh reads as success.
  report.graph_error = std::move(derived.refusal);
  for (program::RateRefusal& r : derived.rate_refusals) {
    report.rate_refusals.push_back({std::move(r.track_id), std::move(r.source_id), r.source_rate, r.device_rate});
  }
  return report;
}

SettleReport InstallerRefresh::settle_amp_stages(asset_residency::AssetResidencyStore& assets, bool parameters_only) {
  // This view of the store is built for each call and ends with it, so the store itself stays the
  // single holder of the assets.
  const resident_amp_assets_store::ResidentAmpAssetsStore resident(&assets);
  program_slot::AmpStageSettle settled = installer_.settle_amp_stages(resident, parameters_only);
  return SettleReport{std::move(settled.notices), settled.changed};
}

void InstallerRefresh::schedule_drum_kits(const payload::Payload& mirror, asset_residency::AssetResidencyStore& assets) {
  installer_.schedule_drum_kits(mirror, resident_drum_samples::ResidentDrumSamples(&assets));
}

std::vector<UnpreparedAmpEffect> InstallerRefresh::unprepared_amp_effects() const {
  std::vector<UnpreparedAmpEffect> out;
  for (auto& item : installer_.unprepared_amp_effects()) out.push_back({std::move(item.effect_id), std::move(item.refusal)});
  return out;
}

std::vector<PreparedAmpEffect> InstallerRefresh::prepared_amp_effects() const {
  std::vector<PreparedAmpEffect> out;
  // The installer's model rate becomes the native rate that the refresh compares and reports.
  for (auto& item : installer_.prepared_amp_effects()) out.push_back({std::move(item.effect_id), item.model_rate});
  return out;
}

}  // namespace tarvik_engine_host::link_frames
