// The drum-kit worker: prepares the kits the installed program wants, at the output
// rate, on a thread of its own, and hands prepared kits out under its lock.
//
// Stand-in until the instruments land: it records what is staged and activated and
// prepares nothing by itself; a prepared kit appears only through `complete`, which the
// preparation thread will call (tests call it directly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "drum_kit_prepare.hpp"

namespace tarvik_engine_host::drum_kit_worker {

using SharedKit = std::shared_ptr<const drum_kit_prepare::PreparedDrumKit>;

class DrumKitWorker {
 public:
  // Connection thread: replaces the kits (catalogue indices) the installed program wants.
  void stage(std::vector<std::size_t> kits, std::uint32_t sample_rate);
  // Connection thread: clears the wanted kits; a new rate evicts kits of other rates.
  void invalidate(std::uint32_t sample_rate);
  // Connection thread: activates what was staged; never blocks on the preparation thread.
  void activate();
  // Any thread: whether kit `index` is prepared at `sample_rate`.
  bool is_audible(std::size_t index, std::uint32_t sample_rate) const;
  // Any thread: the completed preparation of kit `index` at `sample_rate`, or nullptr.
  SharedKit prepared_kit(std::size_t index, std::uint32_t sample_rate) const;
  // Preparation thread: records a completed kit.
  void complete(std::size_t index, std::uint32_t sample_rate, SharedKit kit);

  // Tests: what was staged last and how often `activate` ran.
  std::vector<std::size_t> staged() const;
  std::size_t activations() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> staged_;
  std::uint32_t staged_rate_ = 0;
  std::size_t activations_ = 0;
  std::map<std::pair<std::size_t, std::uint32_t>, SharedKit> prepared_;
};

}  // namespace tarvik_engine_host::drum_kit_worker
