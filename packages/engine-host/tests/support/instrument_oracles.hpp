// Independent checks of instrument renders at 48,000 Hz, shared by the in-process and the
// over-the-wire tests: the drum hits as `flac -d` decodes the kit's samples, the "ora"
// sine's level and zero crossings, the fundamental of a note and FluidSynth's render of the
// same note from the same bank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvik_test::instrument_oracles {

inline constexpr std::uint32_t kRate = 48000;

// The frame of the first non-zero sample.
std::optional<std::size_t> first_sound(std::span<const float> v);

// A FLAC file as `flac -d` decodes it to 16-bit samples, each divided by 32768 (the first
// channel of a mono file).
std::vector<float> flac_decode(const std::string& path);

// The pinned "electric-synth" fixture folder (the kit's file names).
std::string electric_synth_folder();

// What the drum track of the kit's three hits renders to on each channel over `frames`:
// key 36 (velocity 1) at frame 0, key 38 at tick 481 (velocity 0.5) heard from the block at
// 24,064, key 37 at tick 960 (velocity 1) playing 38 from 48,000.
std::vector<float> expected_three_hits(std::size_t frames);

// The "ora" key 57 note (tick 480, 960 ticks, the sine preset): where sound starts, the
// peak and the zero crossings per second from 28,864 to 72,064, and whether both channels
// agree there.
struct OraSine {
  std::optional<std::size_t> first;
  float peak = 0.0F;
  double crossings_per_second = 0.0;
  bool channels_equal = true;
};
OraSine measure_ora_sine(std::span<const float> left, std::span<const float> right);

// The period of the strongest autocorrelation between lags 60 and 400 of v[from, to),
// refined by a parabola through its neighbours, as a frequency at 48,000 Hz.
double fundamental(std::span<const float> v, std::size_t from, std::size_t to);

// The fundamental of FluidSynth's render (reverb and chorus off, gain 1) of one note from
// `bank` on preset 0:0: key, MIDI velocity, on at tick `on` (480 ticks a quarter, 120 bpm)
// for `length` ticks; measured from 0.1 s to 0.5 s after its first sound. Fails the calling
// test and answers 0 when FluidSynth fails.
double fluidsynth_fundamental(const std::string& bank, std::uint8_t key, std::uint8_t velocity, std::uint32_t on,
                              std::uint32_t length);

}  // namespace tarvik_test::instrument_oracles
