#include "instrument_mount.hpp"

#include <string>

#include "diag.hpp"

namespace tarvik_engine_host::instrument_mount {

namespace {

class SilentMounter final : public Mounter {
 public:
  std::vector<instrument::InstrumentState> mount_synths(const PreparedBank&, std::uint32_t,
                                                        std::size_t count) const override {
    return std::vector<instrument::InstrumentState>(count);
  }
  std::vector<NotePlanner> mount_planners(const PreparedBank&, std::uint32_t, std::size_t count) const override {
    return std::vector<NotePlanner>(count);
  }
};

}  // namespace

std::shared_ptr<const Mounter> silent_mounter() {
  static const auto mounter = std::make_shared<const SilentMounter>();
  return mounter;
}

Mounted mount_prepared_instrument(const Mounter& mounter, const PreparedBank& bank, std::uint32_t rate,
                                  std::size_t count) {
  Mounted mounted{mounter.mount_synths(bank, rate, count), mounter.mount_planners(bank, rate, count)};
  tarvik_common::diag::engine_line("instrument bank " + bank.label + " mounted at " + std::to_string(rate) +
                                   " Hz, block " + std::to_string(kBlockFrames) + ", " + std::to_string(kVoiceCap) +
                                   " voices, " + std::to_string(count) + " instance(s)");
  return mounted;
}

}  // namespace tarvik_engine_host::instrument_mount
