/*
 * Builds the instrument instances and note planners for one device rate, either from a prepared
 * bank or as default-constructed objects. A mounter decides which: the bank one forwards to the
 * two free mount functions, the silent one ignores bank and rate. The overload of
 * mount_prepared_instrument that takes a mounter asks it for synthesisers, then planners, and logs
 * one line; the other overload supplies the bank mounter. Both mounters have no fields and are
 * shared through function-local statics.
 */
#include "instrument_mount.hpp"

#include <string>

#include "diag.hpp"
#include "tables.hpp"

namespace tarvik_engine_host::instrument_mount {

namespace {

// Returns vectors of count default-constructed elements, so the wiring can run without reading the
// bank.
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

// Holds nothing itself; the bank is borrowed for the length of each call.
class BankMounter final : public Mounter {
 public:
  std::vector<instrument::InstrumentState> mount_synths(const PreparedBank& bank, std::uint32_t rate,
                                                        std::size_t count) const override {
    return mount_prepared_synths(bank, rate, count);
  }
  std::vector<NotePlanner> mount_planners(const PreparedBank& bank, std::uint32_t rate,
                                          std::size_t count) const override {
    return mount_prepared_planners(bank, rate, count);
  }
};

}  // namespace

// Both mount functions warm the tables themselves, so either can be called alone and in either
// order. A count of zero still warms them and returns an empty list.
std::vector<instrument::InstrumentState> mount_prepared_synths(const PreparedBank& bank, std::uint32_t rate,
                                                               std::size_t count) {
  tarvik_soundfont::tables::warm_tables();
  std::vector<instrument::InstrumentState> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The clone is taken inside the loop because each synthesiser receives a sample set of its
    // own. The same rate goes to the synthesiser and to the state around it, and the two must
    // agree.
    out.push_back(instrument::InstrumentState::create(
        tarvik_soundfont::prepare::mount_synth(bank.bank, bank.samples.clone(), rate, kBlockFrames, kVoiceCap), rate));
  }
  return out;
}

std::vector<NotePlanner> mount_prepared_planners(const PreparedBank& bank, std::uint32_t rate, std::size_t count) {
  tarvik_soundfont::tables::warm_tables();
  std::vector<NotePlanner> out;
  out.reserve(count);
  // Planners are handed the bank's own sample set, with no clone as for the synthesisers.
  for (std::size_t i = 0; i < count; ++i) out.push_back(NotePlanner::new_planner(bank.bank, bank.samples, rate));
  return out;
}

// Takes the bank by value, so this function's copy lives until both lists are built and is then
// destroyed. A caller that wants its own reference gone has to move the bank in.
Mounted mount_prepared_instrument(PreparedBank bank, std::uint32_t rate, std::size_t count) {
  return mount_prepared_instrument(*bank_mounter(), bank, rate, count);
}

std::shared_ptr<const Mounter> bank_mounter() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still create one
  // mounter.
  static const auto mounter = std::make_shared<const BankMounter>();
  return mounter;
}

std::shared_ptr<const Mounter> silent_mounter() {
  static const auto mounter = std::make_shared<const SilentMounter>();
  return mounter;
}

Mounted mount_prepared_instrument(const Mounter& mounter, const PreparedBank& bank, std::uint32_t rate,
                                  std::size_t count) {
  // Braced initialisers are evaluated left to right, so the synthesisers are mounted before the
  // planners. The log line follows both, and an exception from either leaves it unwritten.
  Mounted mounted{mounter.mount_synths(bank, rate, count), mounter.mount_planners(bank, rate, count)};
  tarvik_common::diag::engine_line("instrument bank " + bank.label + " mounted at " + std::to_string(rate) +
                                   " Hz, block " + std::to_string(kBlockFrames) + ", " + std::to_string(kVoiceCap) +
                                   " voices, " + std::to_string(count) + " instance(s)");
  return mounted;
}

}  // namespace tarvik_engine_host::instrument_mount
