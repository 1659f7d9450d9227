// How an instrument renderer's stereo block reaches the connection's output and the
// meters: one rule shared by the SoundFont renderer, the "ora" lane and the drum sampler.
// The render program's route and taps are handed down in these plain forms (the mix
// area converts its `InstrumentRoute` and level taps to them).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvik_engine_host::instrument_mix {

// Only the first this many frames of a render call feed the meter taps (one tap slot
// holds 128 stereo frames).
inline constexpr std::size_t kTapFrames = 128;
inline constexpr std::size_t kTapSlotFloats = kTapFrames * 2;

// The instance's route into the mix: a 2x2 matrix, row-major (left from channel 0, left
// from channel 1, right from channel 0, right from channel 1), and a linear gain.
struct Route {
  std::array<float, 4> matrix{};
  float gain = 0.0F;
};

// The path to one meter slot: slot number, 2x2 matrix (same order) and linear level.
struct MeterTap {
  std::uint16_t slot = 0;
  std::array<float, 4> matrix{};
  float level = 0.0F;
};

// A meter scratch as the render block owns it: 256 floats (128 interleaved stereo
// frames) per slot, slot s at s * 256, and one written bit per slot.
struct TapScratch {
  std::span<float> floats;
  std::uint64_t* written = nullptr;
};

// The taps of one kind (track meters or send meters) with the scratch they write. No
// taps, or no scratch, writes nothing.
struct Taps {
  std::span<const MeterTap> taps;
  TapScratch scratch;
};

// Audio thread: mixes `left.size()` frames of a stereo block (`right` at least as long)
// whose first frame is frame `call_frame` of the current render call. Per frame, in 64-bit
// floats: l = (m0*L + m1*R) * gain and r = (m2*L + m3*R) * gain are added to channels 0
// and 1 of `out` (interleaved, `channels` >= 1 samples per frame, starting at that frame;
// further channels untouched), or (l + r) * 0.5 to a mono output; a contribution that is
// not finite adds 0. Frames whose call index is below 128 also feed the track taps, then
// the send taps: a slot past the scratch (or numbered 64 or above) is skipped, a slot whose
// written bit is clear is zeroed and marked first, and (t0*L + t1*R) * level and
// (t2*L + t3*R) * level are added at the frame's index; a track-tap pair that is not finite
// adds zeros, send taps add what they compute.
void mix_frames(const Route& route, std::span<const float> left, std::span<const float> right,
                std::size_t call_frame, std::size_t channels, std::span<float> out, const Taps& track,
                const Taps& send) noexcept;

// The block grid of the lanes that render a fixed number of frames at a time (the "ora"
// lane and the drum sampler): events are taken at block starts, a resync seeks the feed
// again, and each call mixes whatever of its blocks it covers.

// Audio thread: the frame a resync seeks the feed from: one past the start of the last
// rendered block (its events were played), else the block about to start at `position`.
inline std::uint64_t resync_frame(const std::optional<std::uint64_t>& last_block_start,
                                  std::uint64_t position) noexcept {
  if (!last_block_start) return position;
  return *last_block_start == UINT64_MAX ? UINT64_MAX : *last_block_start + 1;
}

// Audio thread: the index of the first of `events` (sorted by `frame`, read through
// `size()` and `at(i)`) at or after `frame`; `size()` when there is none.
template <typename Events>
std::size_t first_event_from(const Events& events, std::uint64_t frame) noexcept {
  std::size_t lo = 0;
  std::size_t hi = events.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (events.at(mid).frame < frame) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Audio thread: one render call over a lane's grid of `block_length`-frame blocks held in
// `left` and `right`, `cursor` frames of the current block already mixed (block_length:
// used up). Whenever a block is used up, `next_block(p)` renders the next one, starting at
// frame `p` of the timeline; when it returns false the lane has nothing to play and the
// call ends there. The frames are mixed through `mix_frames` into `out` (`channels` >= 1
// interleaved samples per frame).
template <typename NextBlock>
void render_blocks(std::size_t block_length, std::size_t& cursor, std::span<const float> left,
                   std::span<const float> right, const Route& route, std::uint64_t position,
                   std::size_t channels, std::span<float> out, const Taps& track, const Taps& send,
                   NextBlock&& next_block) noexcept {
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  if (out.size() < ch) {
    return;
  }
  const std::size_t frames = out.size() / ch;
  std::uint64_t p = position;
  for (std::size_t done = 0; done < frames;) {
    if (cursor == block_length) {
      if (!next_block(p)) {
        return;
      }
      cursor = 0;
    }
    const std::size_t k = std::min(block_length - cursor, frames - done);
    mix_frames(route, left.subspan(cursor, k), right.subspan(cursor, k), done, ch,
               out.subspan(done * ch, k * ch), track, send);
    cursor += k;
    p += k;
    done += k;
  }
}

}  // namespace tarvik_engine_host::instrument_mix
