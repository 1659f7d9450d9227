/*
 * Builds what the instrument instances play with from one prepared bank: either a synthesiser
 * paired with a note planner, or a planner alone. Both builders warm the library's tables before
 * mounting anything and give each instance objects of its own. A third function puts the same
 * mount settings into words.
 */
#include "soundfont_prepare.hpp"

#include "tables.hpp"

namespace tarvik_engine_host::soundfont_prepare {

std::vector<MountedInstance> mount_instances(const instrument_bank::PreparedBank& bank, std::uint32_t sample_rate,
                                             std::size_t count) {
  // Runs before the first mount and even when count is 0, in which case the result is an empty
  // vector.
  tarvik_soundfont::tables::warm_tables();
  std::vector<MountedInstance> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(MountedInstance{
        tarvik_soundfont::prepare::mount_synth(bank.bank, bank.samples.clone(), sample_rate, kMountBlock,
                                               kMountVoiceCap),
        NotePlanner::new_planner(bank.bank, bank.samples, sample_rate)});
  }
  return out;
}

std::vector<NotePlanner> mount_planners(const instrument_bank::PreparedBank& bank, std::uint32_t sample_rate,
                                        std::size_t count) {
  tarvik_soundfont::tables::warm_tables();
  std::vector<NotePlanner> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(NotePlanner::new_planner(bank.bank, bank.samples, sample_rate));
  return out;
}

// Block size and voice cap come from the constants mount_instances uses, so the text matches what
// was mounted as long as the caller passes the same rate and count.
std::string mounted_text(const std::string& label, std::uint32_t sample_rate, std::size_t count) {
  return "instrument bank " + label + " mounted at " + std::to_string(sample_rate) + " Hz, block " +
         std::to_string(kMountBlock) + ", " + std::to_string(kMountVoiceCap) + " voices, " + std::to_string(count) +
         " instance(s)";
}

}  // namespace tarvik_engine_host::soundfont_prepare
