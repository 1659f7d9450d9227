// Audio thread: generator overrides (AWE32 NRPN, MSB 127) and generator offsets
// (SoundFont NRPN, MSB 120).
#include <algorithm>
#include <array>
#include <cmath>

#include "compute_modulator.hpp"
#include "synth.hpp"
#include "tables.hpp"

namespace tarvik_soundfont::synth {
namespace {

// Timecents of a time in milliseconds; 0 ms gives -32768.
double timecents_of_ms(double ms) noexcept { return std::max(1200.0 * std::log2(ms / 1000.0), -32768.0); }

// A row with realtime set also changes the voices already sounding; the others are only stored on
// the channel.
struct Awe32Row {
  std::uint8_t generator;
  bool realtime;
};
// The NRPN LSB is the index, so the order of the rows is the mapping: LSB 16 picks generator 52,
// LSB 21 picks generator 8.
constexpr std::array<Awe32Row, 27> kAwe32{{{21, false}, {22, true},  {23, false}, {24, true},  {25, false},
                                           {26, false}, {27, false}, {28, false}, {29, false}, {30, false},
                                           {33, false}, {34, false}, {35, false}, {36, false}, {37, false},
                                           {38, false}, {52, true},  {5, true},   {6, true},   {7, false},
                                           {13, true},  {8, true},   {9, true},   {10, true},  {11, false},
                                           {15, false}, {16, false}}};

// Generator units per data step. A factor of 0 stores an offset of 0 whatever the data, so those
// generators can't be shifted.
int offset_factor(std::int32_t g) noexcept {
  switch (g) {
    case 5: case 6: case 7: case 8: case 10: case 11: case 21: case 23: case 25: case 26: case 27: case 28:
    case 30: case 33: case 34: case 35: case 36: case 38: case 64:
      return 2;
    case 22: case 24:
      return 4;
    case 14: case 18: case 19: case 20: case 41: case 42: case 43: case 44: case 49: case 53: case 54: case 55:
    case 57: case 58: case 59: case 60:
      return 0;
    default:
      return 1;
  }
}

}  // namespace

void Synth::awe32_entry(std::uint8_t channel, std::uint8_t lsb, std::uint8_t data_lsb,
                        std::int32_t signed_data) noexcept {
  // Guards the table lookup below and leaves only 25 and 26 for the default case.
  if (lsb >= kAwe32.size()) return;
  const double sd = static_cast<double>(signed_data);
  const double dl = static_cast<double>(data_lsb);
  const auto clamp = [](double x, double lo, double hi) { return std::clamp(x, lo, hi); };
  double value = 0.0;
  switch (lsb) {
    case 0: case 2: case 4: case 10:
      // Data counts in steps of 4 ms: 250 becomes 1000 ms, which is 0 timecents. Zero or negative
      // data becomes 0 ms and so -32768.
      value = timecents_of_ms(4.0 * clamp(sd, 0, 5900));
      break;
    case 1: case 3:
      // Steps of 0.084 Hz turned into cents, with 440 Hz at 6900. A data LSB of 0 gives minus
      // infinity, which set_generator_override stores as 0.
      value = 1200.0 * std::log2(dl * 0.084 / 440.0) + 6900.0;
      break;
    case 5: case 11:
      value = timecents_of_ms(clamp(sd, 0, 5940));
      break;
    case 6: case 12:
      value = timecents_of_ms(clamp(sd, 0, 8191));
      break;
    case 7: case 9: case 13: case 15:
      value = timecents_of_ms(4.0 * clamp(sd, 0, 5940));
      break;
    case 8: case 14:
      value = dl * 7.5;
      break;
    case 16:
      value = sd;
      break;
    case 17: case 18: case 19:
      // Spans -1190.625 to 1190.625; the clamp drops the wider range a 14-bit data value can have.
      value = clamp(sd, -127, 127) * 9.375;
      break;
    case 20:
      value = dl * 1.875;
      break;
    case 21:
      // Data 0 to 127 spans 4335 to 11828.
      value = dl * 59.0 + 4335.0;
      break;
    case 22:
      value = dl / 127.0 * 215.0;
      break;
    case 23: case 24:
      value = clamp(sd, -64, 63) * 56.25;
      break;
    default:  // 25, 26
      // Scales 0..255 to 0..1000: data 51 gives 200.
      value = clamp(sd, 0, 255) * 1000.0 / 255.0;
      break;
  }
  set_generator_override(channel, kAwe32[lsb].generator, kAwe32[lsb].realtime, value);
}

void Synth::set_generator_override(std::uint8_t channel, std::size_t generator, bool realtime,
                                   double value) noexcept {
  if (channel >= kChannels || generator >= modulator::kGeneratorCount) return;
  Channel& ch = channels[channel];
  // The finite check comes before the integer conversion, because the logarithms above can yield
  // infinity.
  const std::int16_t v = std::isfinite(value) ? static_cast<std::int16_t>(tables::to_int32(value)) : std::int16_t{0};
  ch.generator_overrides[generator] = v;
  ch.overrides_present = true;
  if (!realtime) return;
  std::size_t seen = 0;
  // The scan stops once voice_count active voices of the channel have been seen, so a count that
  // is too low would leave later voices without the change.
  for (std::size_t i = 0; i < voice_slots && seen < ch.voice_count; ++i) {
    voice::Voice& vo = voices[i];
    if (!vo.active || vo.channel != ch.number) continue;
    ++seen;
    // The base generator is replaced, not the modulated one, since compute_modulators_full
    // rebuilds the modulated set from the base.
    vo.generators[generator] = v;
    compute_modulator::compute_modulators_full(ch, vo);
  }
}

void Synth::set_generator_offset(std::uint8_t channel, std::int32_t generator, std::int32_t value) noexcept {
  if (channel >= kChannels || generator < 0 || generator >= static_cast<std::int32_t>(modulator::kGeneratorCount)) {
    return;
  }
  Channel& ch = channels[channel];
  // Replaces the earlier offset rather than adding to it. Data entry passes -8192..8191, so even
  // factor 4 fits 16 bits: -8192 gives -32768 and 8191 gives 32764.
  ch.generator_offsets[static_cast<std::size_t>(generator)] = static_cast<std::int16_t>(
      tables::to_int32(std::trunc(static_cast<double>(offset_factor(generator)) * static_cast<double>(value))));
  // base_generators skips the addition until this is set.
  ch.offsets_present = true;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < voice_slots && seen < ch.voice_count; ++i) {
    voice::Voice& vo = voices[i];
    if (!vo.active || vo.channel != ch.number) continue;
    ++seen;
    // The voice's own generators stay unchanged; the rebuild adds the offset to a copy, so
    // repeated messages don't pile up.
    compute_modulator::compute_modulators_full(ch, vo);
  }
}

}  // namespace tarvik_soundfont::synth
