// Effect telemetry: a compressor's gain reduction and a neural amp's input and output
// peaks, measured only while the page watches them.
//
// `EffectTelemetryWatches` counts the page's watches per (track id, effect id) pair and
// advances a generation whenever the watched set goes from empty to non-empty or back;
// it lives behind the connection's watch mutex and the caller stores the resulting
// watch word into the render share. `EffectTelemetry` (rendering thread, inside the
// effect bus pool) accumulates the running maxima and hands them to the pump through the
// share's sequence-counted record.
#pragma once

#include <array>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "render_share.hpp"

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

inline constexpr std::size_t kValues = render_share::kTelemetryValues;  // 64 slots × 2

class EffectTelemetry {
 public:
  // Rendering thread, block start: a watch word of another generation clears both value
  // buffers, the published sequence and the skipped count and takes that generation; the
  // watched flag follows the word's lowest bit.
  void begin_block(std::uint64_t watch_word) noexcept;
  // Rendering thread, end of a block in which telemetry is watched: publishes the
  // accumulated maxima (or, when the last publication was not taken yet, the same values
  // again with one more skipped block) into `share` for the program's `layout_id`.
  void end_block(render_share::RenderShare& share, std::uint64_t layout_id) noexcept;
  // Rendering thread: both buffers zeroed, published sequence and skipped count 0.
  void clear() noexcept;
  // Rendering thread, adopting a program: a telemetry layout other than the last one
  // clears (the slots' values belonged to other effects) and is taken.
  void follow_layout(std::uint64_t layout_id) noexcept {
    if (layout_id != layout_id_) {
      clear();
      layout_id_ = layout_id;
    }
  }

  // Rendering thread (the bus runner): raises value `index` to `value`.
  void raise(std::size_t index, float value) noexcept {
    if (index < kValues && value > accumulating_[index]) {
      accumulating_[index] = value;
    }
  }

  bool watched() const noexcept { return watched_; }
  std::uint64_t generation() const noexcept { return generation_; }
  std::uint64_t published_sequence() const noexcept { return published_sequence_; }
  std::uint32_t skipped() const noexcept { return skipped_; }
  const std::array<float, kValues>& accumulating() const noexcept { return accumulating_; }
  const std::array<float, kValues>& published() const noexcept { return published_; }

 private:
  std::array<float, kValues> accumulating_{};
  std::array<float, kValues> published_{};
  std::uint64_t published_sequence_ = 0;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t generation_ = 0;
  std::uint32_t skipped_ = 0;
  std::uint64_t layout_id_ = 0;
  bool watched_ = false;
};

}  // namespace tarvik_engine_host::effect_telemetry
