// The render side of one audio connection, assembled once on the connection thread
// (`wire_render`), and the two mount callbacks the connection hands to its program
// installer so that planners and instruments can be rebuilt for another rate.
//
// The render state owns the effect-bus pool; the wired side keeps the pool's hand-backs
// (model and kernel return lists, the transform plan) for the connection's installer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driven.hpp"
#include "instrument_mount.hpp"
#include "preview.hpp"
#include "program_installer.hpp"
#include "program_slot.hpp"
#include "render.hpp"
#include "render_resources.hpp"
#include "render_share.hpp"

namespace tarvik_engine_host::audio_wiring {

inline constexpr std::string_view kToneWithBank =
    "--instrument-bank cannot be combined with --tone: the tone diagnostic renders no session at all";
inline constexpr std::size_t kEventCapacity = 1024;

struct Wired {
  render::RenderState state;
  // The 16 planners mounted with the bank, when there is one (for the installer).
  std::optional<std::vector<instrument_mount::NotePlanner>> planners;
  std::shared_ptr<render_share::RenderShare> share;
  // The two views of the driven transport: the request servants' timeline and the pump's tick.
  std::shared_ptr<driven::Driven> timeline;
  std::shared_ptr<driven::Driven> tick;
  std::shared_ptr<program_slot::ProgramSlot> slot;
  // Handed to the installer; its receiver is inside `state`.
  preview::PreviewSender preview_sender;
  // The effect-bus pool's hand-backs (the pool itself is inside `state`).
  std::shared_ptr<amp_residence::AmpModelReturns> model_returns;
  std::shared_ptr<const convolution::prepare::FftPlan> fft_plan;
  std::shared_ptr<cab_convolvers::returns::KernelReturns> kernel_returns;
};

// Connection thread: hands the pool's model returns, transform plan and kernel returns of
// `wired` to `installer`, as an offline render does with its own pool.
void hand_pool_to(const Wired& wired, program_slot::ProgramInstaller& installer);

// The connection's fatal wiring fault (its text is printed as it is).
struct WireFault {
  std::string text;
  bool operator==(const WireFault&) const = default;
};

// Connection thread: a share at `sample_rate` with max(channels, 1) render channels, the
// driven transport (1024 events), an empty program slot, a seeded render state, the
// instruments (16, with a bank outside tone mode) and the preview queue. Tone mode with a
// bank is refused with `kToneWithBank`.
std::expected<Wired, WireFault> wire_render(std::uint32_t sample_rate, std::uint16_t channels, bool tone,
                                            std::optional<instrument_mount::PreparedBank> bank,
                                            const instrument_mount::Mounter& mounter);

// Connection thread, any number of times: 16 planners for a rate, over its own bank copy.
program_slot::ProgramInstaller::MountPlanners planners_callback(instrument_mount::PreparedBank bank,
                                                                std::shared_ptr<const instrument_mount::Mounter> mounter);

// Connection thread, any number of times: 16 instruments and 16 planners for a rate (an
// offline render's own instruments), over its own bank copy.
using MountSynthsAndPlanners = std::function<instrument_mount::Mounted(std::uint32_t)>;
MountSynthsAndPlanners synths_and_planners_callback(instrument_mount::PreparedBank bank,
                                                    std::shared_ptr<const instrument_mount::Mounter> mounter);

// Connection thread: the offline render's mount of fresh instruments (the callback above)
// over its own copy of `bank`.
render_offline::InstrumentMount offline_mount(const instrument_mount::PreparedBank& bank,
                                              std::shared_ptr<const instrument_mount::Mounter> mounter);

}  // namespace tarvik_engine_host::audio_wiring
