// Mounting the prepared instrument bank for one device rate: the 16 instrument
// instances with their synthesisers (audio side) and the 16 note planners (installer
// side). The mount calls go through `Mounter`, so the audio connection is wired the same
// way whatever builds the instances.
//
// `bank_mounter` mounts the SoundFont synthesiser (block 128, 64 voices, a pool that never
// grows) over clones of the prepared bank; `silent_mounter` builds instances that play
// nothing and planners over no presets (tests of the wiring).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "instrument.hpp"
#include "instrument_bank.hpp"
#include "soundfont_prepare.hpp"

namespace tarvik_engine_host::instrument_mount {

using instrument_bank::PreparedBank;
using tarvik_soundfont::prepare::NotePlanner;

inline constexpr std::size_t kInstances = 16;
inline constexpr std::size_t kBlockFrames = 128;
inline constexpr std::size_t kVoiceCap = 64;

class Mounter {
 public:
  virtual ~Mounter() = default;
  // Connection thread (allocates): `count` instrument states for `rate` Hz, each owning
  // its synthesiser; cannot fail.
  virtual std::vector<instrument::InstrumentState> mount_synths(const PreparedBank& bank, std::uint32_t rate,
                                                                std::size_t count) const = 0;
  // Connection thread (allocates): `count` note planners for `rate` Hz; cannot fail.
  virtual std::vector<NotePlanner> mount_planners(const PreparedBank& bank, std::uint32_t rate,
                                                  std::size_t count) const = 0;
};

// Any thread: the mounter of silent instances and preset-less planners.
std::shared_ptr<const Mounter> silent_mounter();

// Any thread: the mounter of the bank's synthesisers and planners (the three functions
// below).
std::shared_ptr<const Mounter> bank_mounter();

struct Mounted {
  std::vector<instrument::InstrumentState> instruments;
  std::vector<NotePlanner> planners;
};

// Connection thread (allocates): warms the lookup tables, then `count` instances at
// `rate` Hz, each with a synthesiser over its own clone of the bank's sample set (planes
// shared): block 128, voice cap 64.
std::vector<instrument::InstrumentState> mount_prepared_synths(const PreparedBank& bank, std::uint32_t rate,
                                                               std::size_t count);

// Connection thread (allocates): warms the lookup tables, then `count` note planners.
std::vector<NotePlanner> mount_prepared_planners(const PreparedBank& bank, std::uint32_t rate, std::size_t count);

// Connection thread: both lists through `bank_mounter`, the mount line, and the bank
// released.
Mounted mount_prepared_instrument(PreparedBank bank, std::uint32_t rate, std::size_t count);

// Connection thread: both lists, then "engine-host: instrument bank {} mounted at {} Hz,
// block {}, {} voices, {} instance(s)" (label, rate, 128, 64, count).
Mounted mount_prepared_instrument(const Mounter& mounter, const PreparedBank& bank, std::uint32_t rate,
                                  std::size_t count);

}  // namespace tarvik_engine_host::instrument_mount
