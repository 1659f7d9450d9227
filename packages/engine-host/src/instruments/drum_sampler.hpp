// The drum sampler: plays prepared drum samples once, from start to end, through 64
// voices in fixed 128-frame blocks, and mixes them through the instrument route. Built
// with the instance on the connection thread; used only on the audio thread afterwards.
// Ending a voice drops its reference to the sample: when that was the last one, the
// sample is freed on the audio thread (the one free the audio thread is allowed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "drum_kit_prepare.hpp"
#include "instrument_mix.hpp"

namespace tarvik_engine_host::drum_sampler {

using drum_kit_prepare::SharedSample;

inline constexpr std::size_t kVoices = 64;
inline constexpr std::size_t kBlockLength = 128;

struct Voice {
  SharedSample sample;         // empty when idle
  std::uint64_t position = 0;  // sample frame the next block starts from
  float gain = 0.0F;           // velocity clamped to 0..1
  bool preview = false;
};

// One hit of a drum feed as the sampler reads it.
struct DrumHit {
  std::uint64_t frame = 0;
  const SharedSample* sample = nullptr;  // borrowed from the feed
  float velocity = 0.0F;
};

// What the sampler reads of a drum feed: its hits, sorted by frame. The instance adapts
// its current feed to this without copying.
class DrumFeedEvents {
 public:
  virtual std::size_t size() const noexcept = 0;
  virtual DrumHit at(std::size_t index) const noexcept = 0;

 protected:
  ~DrumFeedEvents() = default;
};

class DrumSampler {
 public:
  // Connection thread: 64 idle voices, zero blocks, resync pending.
  DrumSampler() = default;

  // Audio thread: adds the sampler's sound for the whole frames of `out` (interleaved,
  // `channels` per frame) starting at timeline frame `position`. Without events only
  // sounding voices are rendered.
  void render_with(const DrumFeedEvents* events, const instrument_mix::Route& route, std::uint64_t position,
                   std::size_t channels, std::span<float> out, const instrument_mix::Taps& track_taps,
                   const instrument_mix::Taps& send_taps) noexcept;
  // Audio thread: one block of every voice into the block buffers.
  void render_scratch() noexcept;
  // Audio thread: starts a hit in slot (hit counter mod 64), cutting what sounded there.
  void trigger(const SharedSample& sample, float velocity, bool preview) noexcept;

  void request_resync() noexcept { resync_pending_ = true; }
  // Audio thread: a new block grid at the next rendered position; voices sound on.
  void restart() noexcept;
  // Audio thread: restart, every voice idle.
  void hard_reset() noexcept;
  // Audio thread: the samples of the voices a preview started are released.
  void release_previews() noexcept;
  bool is_sounding() const noexcept;
  bool is_previewing() const noexcept;

  const Voice& voice(std::size_t i) const noexcept { return voices_[i]; }
  std::uint64_t hit_counter() const noexcept { return hit_counter_; }
  std::optional<std::uint64_t> last_block_start() const noexcept { return last_block_start_; }

 private:
  std::optional<std::uint64_t> last_block_start_;
  std::array<Voice, kVoices> voices_{};
  std::array<float, kBlockLength> left_{};
  std::array<float, kBlockLength> right_{};
  std::uint64_t hit_counter_ = 0;
  std::size_t cursor_ = kBlockLength;
  std::size_t next_event_ = 0;
  bool resync_pending_ = true;
};

}  // namespace tarvik_engine_host::drum_sampler
