#include "link_frames_installer.hpp"

#include "resident_drum_samples.hpp"

namespace tarvik_engine_host::link_frames {

InstallReport InstallerRefresh::install_with_graph(const payload::Payload& mirror, bool parameters_only) {
  program::Derived derived = installer_.install_with_graph(mirror, sources_, overlay_, monitors_, parameters_only);
  InstallReport report;
  report.graph_error = std::move(derived.refusal);
  for (program::RateRefusal& r : derived.rate_refusals) {
    report.rate_refusals.push_back({std::move(r.track_id), std::move(r.source_id), r.source_rate, r.device_rate});
  }
  return report;
}

SettleReport InstallerRefresh::settle_amp_stages(asset_residency::AssetResidencyStore&, bool parameters_only) {
  program_slot::AmpStageSettle settled = installer_.settle_amp_stages(parameters_only);
  return SettleReport{std::move(settled.notices), settled.changed};
}

void InstallerRefresh::schedule_drum_kits(const payload::Payload& mirror, asset_residency::AssetResidencyStore& assets) {
  installer_.schedule_drum_kits(mirror, resident_drum_samples::ResidentDrumSamples(&assets));
}

// The amp residence reports unprepared effects without their refusal so far.
std::vector<UnpreparedAmpEffect> InstallerRefresh::unprepared_amp_effects() const {
  std::vector<UnpreparedAmpEffect> out;
  for (auto& [effect, detail] : installer_.unprepared_amp_effects()) out.push_back({effect, std::nullopt});
  return out;
}

// The amp residence does not report its models' native rates yet; until it does, no
// prepared effect carries one.
std::vector<PreparedAmpEffect> InstallerRefresh::prepared_amp_effects() const { return {}; }

}  // namespace tarvik_engine_host::link_frames
