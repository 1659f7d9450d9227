/*
 * Assembles the render state and the shared objects around it, and makes callbacks that mount
 * instruments again later. wire_render threads one share through the transport and one slot
 * through the render state, then returns them together in Wired. Once the state has moved into a
 * render object, Wired still reaches the effect-bus pool through the shared handles that
 * hand_pool_to passes to the installer. The callbacks hold their own bank and mounter, so they can
 * outlive the call that made them.
 */
#include "audio_wiring.hpp"

#include <algorithm>
#include <utility>

namespace tarvik_engine_host::audio_wiring {

std::expected<Wired, WireFault> wire_render(std::uint32_t sample_rate, std::uint16_t channels, bool tone,
                                            std::optional<instrument_mount::PreparedBank> bank,
                                            const instrument_mount::Mounter& mounter) {
  auto share = render_share::RenderShare::make(sample_rate, std::max<std::uint16_t>(channels, 1));
  auto [timeline, tick] = driven::build(kEventCapacity, share);
  auto slot = program_slot::ProgramSlot::make();
  render::RenderState state = render::RenderState::seeded(slot, tone, sample_rate);
  // Tone mode alone or a bank alone passes; the pair is refused before any instrument is mounted.
  if (tone && bank) return std::unexpected(WireFault{std::string(kToneWithBank)});

  std::optional<std::vector<instrument_mount::NotePlanner>> planners;
  if (bank) {
    instrument_mount::Mounted mounted =
        instrument_mount::mount_prepared_instrument(mounter, *bank, sample_rate, instrument_mount::kInstances);
    // The mount result is split: the instruments go into the render state, the planners stay
    // outside it. Without a bank, planners stays nullopt rather than an empty list.
    state.instruments = std::move(mounted.instruments);
    planners = std::move(mounted.planners);
  }
  auto [sender, receiver] = preview::preview_queue();
  state.attach_preview(std::move(receiver));
  Wired wired{std::move(state), std::move(planners), std::move(share), std::move(timeline),
              std::move(tick),  std::move(slot),     std::move(sender)};
  // The handles are taken while the state is still within reach. A state without a pool leaves all
  // three null, which hand_pool_to tests for.
  if (wired.state.bus_pool) {
    wired.model_returns = wired.state.bus_pool->model_returns();
    wired.fft_plan = wired.state.bus_pool->fft_plan();
    wired.kernel_returns = wired.state.bus_pool->kernel_returns();
  }
  return wired;
}

void hand_pool_to(const Wired& wired, program_slot::ProgramInstaller& installer) {
  if (wired.model_returns) installer.set_model_returns(wired.model_returns);
  // The plan decides for both: the kernel returns travel with it and are not tested on their own.
  if (wired.fft_plan) installer.set_cabinet_pool(wired.fft_plan, wired.kernel_returns);
}

program_slot::ProgramInstaller::MountPlanners planners_callback(
    instrument_mount::PreparedBank bank, std::shared_ptr<const instrument_mount::Mounter> mounter) {
  return [bank = std::move(bank), mounter = std::move(mounter)](std::uint32_t rate) {
    return mounter->mount_planners(bank, rate, instrument_mount::kInstances);
  };
}

MountSynthsAndPlanners synths_and_planners_callback(instrument_mount::PreparedBank bank,
                                                    std::shared_ptr<const instrument_mount::Mounter> mounter) {
  return [bank = std::move(bank), mounter = std::move(mounter)](std::uint32_t rate) {
    instrument_mount::Mounted mounted;
    mounted.instruments = mounter->mount_synths(bank, rate, instrument_mount::kInstances);
    mounted.planners = mounter->mount_planners(bank, rate, instrument_mount::kInstances);
    return mounted;
  };
}

render_offline::InstrumentMount offline_mount(const instrument_mount::PreparedBank& bank,
                                              std::shared_ptr<const instrument_mount::Mounter> mounter) {
  // The clone leaves the caller's bank usable.
  auto mount = synths_and_planners_callback(bank.clone(), std::move(mounter));
  return [mount = std::move(mount)](std::uint32_t rate) {
    instrument_mount::Mounted mounted = mount(rate);
    return render_offline::MountedInstruments{std::move(mounted.instruments), std::move(mounted.planners)};
  };
}

}  // namespace tarvik_engine_host::audio_wiring
