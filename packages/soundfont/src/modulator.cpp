/*
 * Decodes SoundFont modulator records into fields that are quick to evaluate, and decides when two
 * modulators are the same. A record's two source words become Source values, which turn a raw
 * controller reading into a factor through direction, polarity and curve. Destinations are folded
 * on conversion and on comparison alike, so records and converted modulators follow one identity
 * rule. The limits for modulated generators and the default records are kept here as constant
 * data.
 */
#include "modulator.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "tables.hpp"

namespace tarvik_soundfont::modulator {
namespace {

// All destinations from 67 up become one value, so modulators aimed at 67 and at 200 compare as
// having the same destination.
std::uint16_t mapped_destination(std::uint16_t d) noexcept {
  return d >= kGeneratorCount ? kNoDestination : d;
}

}  // namespace

// For example 0x0AC9 gives index 73, is_cc, bipolar and curve 2. Bits 12 to 15 are dropped, so
// words that differ only there give equal sources.
Source Source::from_enumerator(std::uint16_t e) noexcept {
  Source s;
  s.index = static_cast<std::uint16_t>(e & 0x7F);
  s.is_cc = (e & 0x80) != 0;
  s.negative = (e & 0x100) != 0;
  s.bipolar = (e & 0x200) != 0;
  s.curve = static_cast<std::uint8_t>((e >> 10) & 3);
  return s;
}

// The inverse of from_enumerator for the low 12 bits; the upper four come back as zero.
std::uint16_t Source::word() const noexcept {
  return static_cast<std::uint16_t>((index & 0x7F) | (is_cc ? 0x80 : 0) | (negative ? 0x100 : 0) |
                                    (bipolar ? 0x200 : 0) | (static_cast<unsigned>(curve) << 10));
}

float Source::value(std::uint16_t raw) const noexcept {
  // Dividing by 16384 means the top input 16383 stays just below 1, while an inverted source does
  // reach 1 at input 0.
  double x = static_cast<double>(raw) / 16384.0;
  if (negative) x = 1.0 - x;
  switch (curve) {
    case 0:
      return static_cast<float>(bipolar ? 2.0 * x - 1.0 : x);
    case 1:
    case 2: {
      const double y = bipolar ? 2.0 * x - 1.0 : x;
      const std::vector<float>& table =
          curve == 1 ? tables::fixture_concave::TABLE() : tables::fixture_convex::TABLE();
      const auto at = [&](double v) {
        // The index can be 16384 itself, so the curve tables need 16385 entries.
        const auto i = static_cast<std::size_t>(std::min(v * 16384.0, 16384.0));
        return table[i];
      };
      // The tables cover magnitudes only, and negative inputs mirror them. Bipolar raw 4096 gives
      // x = 0.25 and y = -0.5, so the result is minus entry 8192.
      return y >= 0.0 ? at(y) : -at(-y);
    }
    default: {
      // The midpoint counts as off: raw 8192 gives exactly 0.5 and so 0, in either direction,
      // while 8193 without inversion gives 1.
      const double s = x > 0.5 ? 1.0 : 0.0;
      return static_cast<float>(bipolar ? 2.0 * s - 1.0 : s);
    }
  }
}

std::optional<std::pair<double, double>> generator_limits(std::size_t number) noexcept {
  struct Row {
    double lo;
    double hi;
  };
  // A minimum above the maximum marks a generator without limits. A zeroed row could not, because
  // 0 to 0 is a real limit for some generators below.
  static constexpr Row none{1.0, 0.0};
  static constexpr std::array<Row, kGeneratorCount> rows = [] {
    std::array<Row, kGeneratorCount> r{};
    for (auto& x : r) x = none;
    const auto set = [&](std::initializer_list<int> gens, double lo, double hi) {
      for (int g : gens) r[static_cast<std::size_t>(g)] = Row{lo, hi};
    };
    set({0, 4}, 0, 32768);
    set({1, 2, 3, 12, 45, 50}, -32768, 32768);
    set({5, 6, 7, 10, 11, 64}, -12000, 12000);
    set({28, 30, 34, 36, 38}, -12000, 8000);
    set({21, 23, 27, 33, 35}, -12000, 5000);
    set({26}, -32768, 8000);
    set({25}, -32768, 5000);
    set({22, 24}, -16000, 4500);
    set({8}, 1500, 13500);
    set({9}, 0, 960);
    set({13}, -960, 960);
    set({15, 16, 29, 63, 66}, 0, 1000);
    set({61, 62, 65}, -1000, 1000);
    set({17}, -500, 500);
    set({31, 32, 39, 40}, -1200, 1200);
    set({37, 48}, 0, 1440);
    set({46, 47, 58}, -1, 127);
    set({51}, -120, 120);
    set({52}, -12700, 12700);
    set({54}, 0, 3);
    set({56}, 0, 1200);
    set({57}, 0, 99999);
    set({41, 43, 44, 53, 60}, 0, 0);
    return r;
  }();
  if (number >= kGeneratorCount) return std::nullopt;
  const Row& r = rows[number];
  if (r.lo > r.hi) return std::nullopt;
  return std::pair{r.lo, r.hi};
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

// Masking to 12 bits and mapping the destination gives the same answer as converting both records
// and comparing them. The amount is left out, so records that differ only in amount still match.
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
