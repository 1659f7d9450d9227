// The program installer as the program refresh calls it: the connection binds its source
// store, parameter overlay and monitored inputs once per refresh.
#pragma once

#include "link_frames.hpp"
#include "program.hpp"
#include "program_installer.hpp"

namespace tarvik_engine_host::link_frames {

class InstallerRefresh final : public RefreshInstaller {
 public:
  // Connection thread; every reference must outlive this object.
  InstallerRefresh(program_slot::ProgramInstaller& installer, const program::SourceLookup& sources,
                   const mix_graph::LiveValues& overlay, const program::MonitorSet& monitors)
      : installer_(installer), sources_(sources), overlay_(overlay), monitors_(monitors) {}

  InstallReport install_with_graph(const payload::Payload& mirror, bool parameters_only) override;
  SettleReport settle_amp_stages(asset_residency::AssetResidencyStore& assets, bool parameters_only) override;
  void schedule_drum_kits(const payload::Payload& mirror, asset_residency::AssetResidencyStore& assets) override;
  std::vector<UnpreparedAmpEffect> unprepared_amp_effects() const override;
  std::vector<PreparedAmpEffect> prepared_amp_effects() const override;
  std::vector<std::string> unprepared_drum_kits() const override { return installer_.unprepared_drum_kits(); }

 private:
  program_slot::ProgramInstaller& installer_;
  const program::SourceLookup& sources_;
  const mix_graph::LiveValues& overlay_;
  const program::MonitorSet& monitors_;
};

}  // namespace tarvik_engine_host::link_frames
