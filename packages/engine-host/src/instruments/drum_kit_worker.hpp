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
#include <string>
#include <utility>
#include <vector>

#include "drum_kit_prepare.hpp"
#include "instrument_feed_slot.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::drum_kit_worker {

using SharedKit = std::shared_ptr<const drum_kit_prepare::PreparedDrumKit>;

// An instance that plays a drum kit: the track, the instance's feed slot and that slot's
// publication token when the lane was taken.
struct DrumKitLane {
  std::string track_id;
  std::shared_ptr<instrument_feed_slot::InstrumentFeedSlot> feed_slot;
  std::uint64_t token = 0;
};

// Resident bytes of one sample file: shared bytes and their length.
struct HeldSample {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::size_t length = 0;
};

// One kit that can be prepared now: all its sample files are resident.
struct DrumKitTarget {
  std::string kit_id;
  std::size_t kit_index = 0;
  std::map<std::string, HeldSample> sample_bytes;  // by sample asset id
  std::vector<DrumKitLane> lanes;
  std::uint32_t sample_rate = 0;
  std::shared_ptr<const payload::Payload> session;  // one copy per scheduling call
};

class DrumKitWorker {
 public:
  // Connection thread: replaces the kits the installed program wants (possibly none).
  void stage(std::vector<DrumKitTarget> targets, std::uint32_t sample_rate);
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
  std::vector<DrumKitTarget> staged_targets() const;
  std::size_t activations() const;

 private:
  mutable std::mutex mutex_;
  std::vector<DrumKitTarget> staged_;
  std::uint32_t staged_rate_ = 0;
  std::size_t activations_ = 0;
  std::map<std::pair<std::size_t, std::uint32_t>, SharedKit> prepared_;
};

}  // namespace tarvik_engine_host::drum_kit_worker
