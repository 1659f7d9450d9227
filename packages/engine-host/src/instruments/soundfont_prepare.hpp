// The engine host's SoundFont mounting: the note planner and synthesiser of the SoundFont
// library (`tarvik_soundfont::prepare`), mounted per instrument instance over the bank
// prepared at start-up. Every mount shares the parsed bank and the decoded planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "instrument_bank.hpp"
#include "prepare.hpp"
#include "synth.hpp"

namespace tarvik_engine_host::soundfont_prepare {

using tarvik_soundfont::prepare::NotePlanner;

// What a host mount passes: 128-frame blocks, 64 voices, 16 instances per connection.
inline constexpr std::size_t kMountBlock = 128;
inline constexpr std::size_t kMountVoiceCap = 64;
inline constexpr std::size_t kMountInstances = 16;

struct MountedInstance {
  tarvik_soundfont::synth::Synth synth;
  NotePlanner planner;
};

// Connection thread: warms the lookup tables, then mounts `count` instances at `sample_rate`
// (Hz), each a synthesiser over its own clone of the decoded sample set and its planner.
std::vector<MountedInstance> mount_instances(const instrument_bank::PreparedBank& bank, std::uint32_t sample_rate,
                                             std::size_t count = kMountInstances);

// Connection thread: `count` planners at `sample_rate` (a rate change rebuilds them).
std::vector<NotePlanner> mount_planners(const instrument_bank::PreparedBank& bank, std::uint32_t sample_rate,
                                        std::size_t count = kMountInstances);

// Any thread: the diagnostic text of a mount (without the "engine-host: " prefix), e.g.
// "instrument bank /b.sf2 mounted at 48000 Hz, block 128, 64 voices, 16 instance(s)".
std::string mounted_text(const std::string& label, std::uint32_t sample_rate, std::size_t count);

}  // namespace tarvik_engine_host::soundfont_prepare
