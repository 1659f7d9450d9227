// Note planners over banks built in memory: `count` presets where program p plays sample
// p over every key (see the SoundFont testkit's `simple_bank`), at 48 kHz.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bank_builder.hpp"
#include "pcm.hpp"
#include "prepare.hpp"
#include "sf3.hpp"

namespace tarvik_engine_host::test_support {

struct BuiltPlanner {
  std::size_t presets = 1;
  // Changes the layout before it is built (e.g. a preset's bank).
  std::function<void(tarvik_soundfont::testkit::BankLayout&)> edit;
  // Sample indexes left out of the decoded set, so notes that need them fail to resolve.
  std::vector<std::uint32_t> missing_samples;
  std::uint32_t sample_rate = 48000;

  tarvik_soundfont::prepare::NotePlanner make() const {
    auto layout = tarvik_soundfont::testkit::simple_bank(presets, 64);
    if (edit) edit(layout);
    auto bank = std::make_shared<const tarvik_soundfont::sf3::SoundFont>(
        *tarvik_soundfont::sf3::parse(layout.build()));
    auto samples = *tarvik_soundfont::pcm::PcmSetLoader::from_bank(*bank);
    std::erase_if(samples.artifacts, [&](const tarvik_soundfont::pcm::PcmArtifact& a) {
      return std::ranges::find(missing_samples, a.index) != missing_samples.end();
    });
    return tarvik_soundfont::prepare::NotePlanner::new_planner(bank, samples, sample_rate);
  }
};

// A planner whose bank holds General MIDI program 0 on bank 0:0.
inline tarvik_soundfont::prepare::NotePlanner gm_program_0_planner() { return BuiltPlanner{}.make(); }

}  // namespace tarvik_engine_host::test_support
