#include "modulator.hpp"

namespace tarvik_soundfont::modulator {
namespace {

std::uint16_t mapped_destination(std::uint16_t d) noexcept {
  return d >= kGeneratorCount ? kNoDestination : d;
}

}  // namespace

Source Source::from_enumerator(std::uint16_t e) noexcept {
  Source s;
  s.index = static_cast<std::uint16_t>(e & 0x7F);
  s.is_cc = (e & 0x80) != 0;
  s.negative = (e & 0x100) != 0;
  s.bipolar = (e & 0x200) != 0;
  s.curve = static_cast<std::uint8_t>((e >> 10) & 3);
  return s;
}

ResolvedModulator ResolvedModulator::from_record(const sf3::ModulatorRecord& r) noexcept {
  ResolvedModulator m;
  m.amount = r.amount;
  m.destination = mapped_destination(r.destination);
  m.transform = r.transform;
  m.source = Source::from_enumerator(r.source);
  m.amount_source = Source::from_enumerator(r.amount_source);
  return m;
}

bool ResolvedModulator::same_identity(const ResolvedModulator& o) const noexcept {
  return source == o.source && amount_source == o.amount_source && destination == o.destination &&
         transform == o.transform;
}

bool same_identity(const sf3::ModulatorRecord& a, const sf3::ModulatorRecord& b) noexcept {
  return (a.source & 0x0FFF) == (b.source & 0x0FFF) &&
         (a.amount_source & 0x0FFF) == (b.amount_source & 0x0FFF) &&
         mapped_destination(a.destination) == mapped_destination(b.destination) && a.transform == b.transform;
}

std::vector<sf3::ModulatorRecord> default_modulators() {
  // Enumerator: index | CC << 7 | negative << 8 | bipolar << 9 | curve << 10.
  return {
      {0x0502, 48, 960, 0, 0},         // velocity, concave, negative -> initialAttenuation
      {0x0081, 6, 50, 0, 0},           // CC 1 -> vibLfoToPitch
      {0x0587, 48, 960, 0, 0},         // CC 7, concave, negative -> initialAttenuation
      {0x000D, 6, 50, 0, 0},           // channel pressure -> vibLfoToPitch
      {0x020E, 52, 12700, 0x0010, 0},  // pitch wheel, bipolar, x bend range -> fineTune
      {0x028A, 17, 500, 0, 0},         // CC 10, bipolar -> pan
      {0x058B, 48, 960, 0, 0},         // CC 11, concave, negative -> initialAttenuation
      {0x00DB, 16, 200, 0, 0},         // CC 91 -> reverbEffectsSend
      {0x00DD, 15, 200, 0, 0},         // CC 93 -> chorusEffectsSend
      {0x0AC9, 34, 6000, 0, 0},        // CC 73, convex, bipolar -> attackVolEnv
      {0x02C8, 38, 3600, 0, 0},        // CC 72, bipolar -> releaseVolEnv
      {0x02CB, 36, 3600, 0, 0},        // CC 75, bipolar -> decayVolEnv
      {0x02CA, 8, 9600, 0, 0},         // CC 74, bipolar -> initialFilterFc
      {0x02C7, 9, 250, 0, 0},          // CC 71, bipolar -> initialFilterQ
      {0x0CC3, 8, -1200, 0, 0},        // CC 67, switch -> initialFilterFc
  };
}

}  // namespace tarvik_soundfont::modulator
