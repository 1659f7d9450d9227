// The "ora" lane: how an instrument instance plays an "ora" feed. It renders in its own
// 128-frame blocks, applies the feed's notes at block starts, counts held notes per key to
// reconcile with a newly published feed, and mixes through the instrument route. Built with
// the instance on the connection thread; used only on the audio thread afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "instrument_mix.hpp"
#include "ora_params.hpp"
#include "ora_synth.hpp"

namespace tarvik_engine_host::ora_lane {

inline constexpr std::size_t kBlockLength = 128;

// One note event of an "ora" feed as the lane reads it (channel 0).
struct OraLaneEvent {
  std::uint64_t frame = 0;
  std::uint8_t key = 0;
  bool note_on = false;
  float velocity = 0.0F;  // 0..1, note on only
};

// What the lane reads of an "ora" feed: its frame-sorted note events and how many notes
// of a key it holds open at a frame. The instance adapts its current feed to this
// without copying; the lane only calls it on the audio thread.
class OraFeedEvents {
 public:
  virtual std::size_t size() const noexcept = 0;
  virtual OraLaneEvent at(std::size_t index) const noexcept = 0;
  // Notes of `key` on channel 0 started before `frame` minus those ended before it (>= 0).
  virtual std::uint32_t open_at(std::uint8_t key, std::uint64_t frame) const noexcept = 0;

 protected:
  ~OraFeedEvents() = default;
};

class OraLane {
 public:
  // Connection thread: a lane of `block_length` (at least 1) frames at `sample_rate`,
  // built from the parameter manifest's defaults; none when the manifest failed to parse.
  static std::optional<OraLane> create(std::size_t block_length, double sample_rate);
  // Connection thread: the same from given defaults.
  OraLane(std::size_t block_length, const ora_params::OraSnapshot& defaults, double sample_rate);

  // Audio thread: adds the lane's sound for the whole frames of `out` (interleaved,
  // `channels` per frame) starting at timeline frame `position`. Without a feed only
  // sounding voices are rendered (release tails), with no events.
  void render_with(const OraFeedEvents* feed, const ora_params::OraSnapshot& snapshot,
                   const instrument_mix::Route& route, std::uint64_t position, std::size_t channels,
                   std::span<float> out, const instrument_mix::Taps& track_taps,
                   const instrument_mix::Taps& send_taps) noexcept;

  // Audio thread: reconcile with the feed at the next block.
  void request_resync() noexcept { resync_pending_ = true; }
  // Audio thread: a new block grid at the next rendered position; voices keep sounding.
  void restart() noexcept;
  // Audio thread: restart, every voice silenced, held counts zeroed.
  void hard_reset() noexcept;
  bool is_sounding() const noexcept;

  // Audio thread, for the instance's previews: ends `key` by the snapshot's voicing mode.
  ora_synth::OraSynth& synth() noexcept { return *synth_; }
  const ora_synth::OraSynth& synth() const noexcept { return *synth_; }
  std::uint8_t held(std::uint8_t key) const noexcept { return held_[key & 127U]; }
  std::optional<std::uint64_t> last_block_start() const noexcept { return last_block_start_; }

 private:
  void start_block(const OraFeedEvents& feed, const ora_params::OraSnapshot& snapshot,
                   std::uint64_t position) noexcept;

  std::size_t block_length_;
  std::unique_ptr<ora_synth::OraSynth> synth_;
  std::vector<float> left_;
  std::vector<float> right_;
  std::size_t cursor_;
  std::size_t next_event_ = 0;
  std::array<std::uint8_t, 128> held_{};
  bool resync_pending_ = true;
  std::optional<std::uint64_t> last_block_start_;
};

}  // namespace tarvik_engine_host::ora_lane
