// The page's watches on effect telemetry: a count per (track id, effect id) pair and a
// generation that advances whenever the watched set goes from empty to non-empty or
// back. Lives behind the connection's watch mutex (connection thread); the caller stores
// the resulting watch word into the render share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tarvik_engine_host::effect_telemetry {

struct WatchChange {
  std::uint64_t generation = 0;
  bool on = false;
  // The render share's telemetry watch word: generation × 2, plus 1 while watched.
  std::uint64_t word() const noexcept { return generation * 2 + (on ? 1 : 0); }
  bool operator==(const WatchChange&) const = default;
};

class EffectTelemetryWatches {
 public:
  // Connection thread, under the watch mutex: one more watch of the pair (saturating).
  // A change (new generation, on) when the set was empty before; otherwise none.
  std::optional<WatchChange> watch(const std::string& track_id, const std::string& effect_id);

  // Connection thread, under the watch mutex: one watch fewer (the pair leaves the set at
  // count 0 or 1). A change (new generation, off) when the set has just become empty;
  // otherwise none, also for a pair that was not watched.
  std::optional<WatchChange> unwatch(const std::string& track_id, const std::string& effect_id);

  std::uint64_t generation() const noexcept { return generation_; }

 private:
  std::map<std::pair<std::string, std::string>, std::uint32_t> counts_;
  std::uint64_t generation_ = 0;
};

}  // namespace tarvik_engine_host::effect_telemetry
