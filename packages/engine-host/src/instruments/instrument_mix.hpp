// How an instrument renderer's stereo block reaches the connection's output and the
// meters: one rule shared by the SoundFont renderer, the "ora" lane and the drum sampler.
// The render program's route and taps are handed down in these plain forms (the mix
// area converts its `InstrumentRoute` and level taps to them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

}  // namespace tarvik_engine_host::instrument_mix
