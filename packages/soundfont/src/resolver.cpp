#include "resolver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tarvik_soundfont::resolver {
namespace {

using modulator::kGeneratorCount;
using modulator::ResolvedModulator;
using Generators = std::array<std::int16_t, kGeneratorCount>;

constexpr std::uint16_t kInstrument = 41;
constexpr std::uint16_t kKeyRange = 43;
constexpr std::uint16_t kVelRange = 44;
constexpr std::uint16_t kSampleId = 53;

bool in_range(const std::optional<sf3::KeyRange>& r, std::uint8_t v) {
  return !r || (r->lo <= v && v <= r->hi);
}

// The zones of one header (preset or instrument) that sound for a key and velocity, and its
// global zone (the last zone without the link generator).
template <typename Zone>
struct Selection {
  std::vector<const Zone*> candidates;
  const Zone* global = nullptr;
};

// The end of a header's zone span: the smallest bag index of any header above b, else the
// terminal bag (`bag_count` counts bag records, terminal included).
template <typename Header>
std::int64_t span_end(std::uint16_t b, const std::vector<Header>& headers, std::size_t bag_count) {
  std::int64_t e = static_cast<std::int64_t>(bag_count) - 1;
  bool found = false;
  std::uint16_t smallest = 0;
  for (const Header& h : headers) {
    if (h.bag_index > b && (!found || h.bag_index < smallest)) {
      smallest = h.bag_index;
      found = true;
    }
  }
  return found ? smallest : e;
}

template <typename Zone, typename HasLink>
std::expected<Selection<Zone>, ResolveError> select(std::uint16_t b, std::int64_t e,
                                                    const std::vector<Zone>& zones,
                                                    std::size_t generator_count, std::uint8_t key,
                                                    std::uint8_t velocity, HasLink has_link) {
  Selection<Zone> out;
  for (std::int64_t z = b; z < e; ++z) {
    if (static_cast<std::size_t>(z) >= zones.size()) {
      return std::unexpected(ResolveError::InvalidTable);
    }
    const Zone& zone = zones[static_cast<std::size_t>(z)];
    if (zone.generator_start > zone.generator_end || zone.generator_end > generator_count) {
      return std::unexpected(ResolveError::InvalidTable);
    }
    if (has_link(zone)) {
      if (in_range(zone.key_range, key) && in_range(zone.velocity_range, velocity)) {
        out.candidates.push_back(&zone);
      }
    } else {
      out.global = &zone;
    }
  }
  if (out.global != nullptr) {
    const Zone& g = *out.global;
    std::erase_if(out.candidates, [&](const Zone* c) {
      return (!c->key_range && !in_range(g.key_range, key)) ||
             (!c->velocity_range && !in_range(g.velocity_range, velocity));
    });
  }
  return out;
}

// Writes a zone's generators into `slots` (later records of one operator win).
template <typename Zone>
void apply(Generators& slots, const Zone* zone, const std::vector<sf3::GeneratorRecord>& gens) {
  if (zone == nullptr) return;
  for (std::size_t g = zone->generator_start; g < zone->generator_end; ++g) {
    const auto op = gens[g].operator_id;
    if (op == kInstrument || op == kKeyRange || op == kVelRange || op == kSampleId || op >= kGeneratorCount) {
      continue;
    }
    slots[op] = gens[g].amount_i16();
  }
}

template <typename Zone>
bool modulators_in_range(const Zone* zone, std::size_t count) {
  return zone == nullptr || (zone->modulator_start <= zone->modulator_end && zone->modulator_end <= count);
}

template <typename Zone>
std::span<const sf3::ModulatorRecord> records(const Zone* zone,
                                              const std::vector<sf3::ModulatorRecord>& mods) {
  if (zone == nullptr) return {};
  return std::span(mods).subspan(zone->modulator_start, zone->modulator_end - zone->modulator_start);
}

std::int16_t saturate16(double v) { return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)); }

// Adds a preset-level record: to an existing identity's amount, else as a new modulator.
void add_preset_record(std::vector<ResolvedModulator>& mods, const sf3::ModulatorRecord& r) {
  const ResolvedModulator m = ResolvedModulator::from_record(r);
  for (ResolvedModulator& existing : mods) {
    if (existing.same_identity(m)) {
      existing.amount += m.amount;
      return;
    }
  }
  mods.push_back(m);
}

bool has_identity(std::span<const sf3::ModulatorRecord> list, const sf3::ModulatorRecord& r) {
  return std::any_of(list.begin(), list.end(), [&](const auto& x) { return modulator::same_identity(x, r); });
}

}  // namespace

std::string_view name(ResolveError e) noexcept {
  switch (e) {
    case ResolveError::BankProgramNotFound:
      return "BankProgramNotFound";
    case ResolveError::NoPresetZone:
      return "NoPresetZone";
    case ResolveError::NoInstrumentZone:
      return "NoInstrumentZone";
    case ResolveError::MissingLink:
      return "MissingLink";
    case ResolveError::MissingSample:
      return "MissingSample";
    case ResolveError::InvalidTable:
      return "InvalidTable";
  }
  return "InvalidTable";
}

Generators generator_defaults() noexcept {
  Generators g{};
  g[8] = 13500;
  for (int op : {21, 23, 27, 28, 30, 33, 34, 35, 36, 38}) g[static_cast<std::size_t>(op)] = -12000;
  g[25] = -32768;
  g[26] = -32768;
  g[46] = -1;
  g[47] = -1;
  g[56] = 100;
  g[58] = -1;
  return g;
}

void append_unique(std::vector<sf3::ModulatorRecord>& list, std::span<const sf3::ModulatorRecord> more) {
  for (const auto& r : more) {
    if (!has_identity(list, r)) list.push_back(r);
  }
}

std::expected<std::vector<RecipeInputs>, ResolveError> resolve_with_defaults(
    const sf3::SoundFont& bank, std::size_t preset_index, std::uint8_t key, std::uint8_t velocity,
    std::uint32_t output_rate, std::span<const ResolvedModulator> defaults) {
  if (preset_index >= bank.presets.size()) {
    return std::unexpected(ResolveError::BankProgramNotFound);
  }
  const std::uint16_t pb = bank.presets[preset_index].bag_index;
  const std::int64_t pe = span_end(pb, bank.presets, bank.preset_bags.size());
  if (pe <= pb) {
    return std::unexpected(ResolveError::NoPresetZone);
  }
  auto presets =
      select<sf3::PresetZone>(pb, pe, bank.preset_zones, bank.preset_generators.size(), key, velocity,
                              [](const sf3::PresetZone& z) { return z.instrument.has_value(); });
  if (!presets) return std::unexpected(presets.error());
  const Generators defaults_table = generator_defaults();

  std::vector<RecipeInputs> out;
  for (const sf3::PresetZone* pz : presets->candidates) {
    if (!pz->instrument || *pz->instrument >= bank.instruments.size()) {
      return std::unexpected(ResolveError::MissingLink);
    }
    const std::uint16_t inst = *pz->instrument;
    const std::uint16_t ib = bank.instruments[inst].bag_index;
    auto zones =
        select<sf3::InstrumentZone>(ib, span_end(ib, bank.instruments, bank.instrument_bags.size()),
                                    bank.instrument_zones, bank.instrument_generators.size(), key, velocity,
                                    [](const sf3::InstrumentZone& z) { return z.sample.has_value(); });
    if (!zones) return std::unexpected(zones.error());
    const sf3::PresetZone* pg = presets->global;
    const sf3::InstrumentZone* ig = zones->global;
    for (const sf3::InstrumentZone* iz : zones->candidates) {
      if (!iz->sample || *iz->sample >= bank.samples.size()) {
        return std::unexpected(ResolveError::MissingSample);
      }
      const sf3::RawSampleHeader& s = bank.samples[*iz->sample];
      Generators inst_side = defaults_table;
      apply(inst_side, ig, bank.instrument_generators);
      apply(inst_side, iz, bank.instrument_generators);
      Generators preset_side{};
      apply(preset_side, pg, bank.preset_generators);
      apply(preset_side, pz, bank.preset_generators);
      RecipeInputs r;
      for (std::size_t i = 0; i < kGeneratorCount; ++i) {
        r.generators[i] = saturate16(static_cast<double>(inst_side[i]) + static_cast<double>(preset_side[i]));
      }
      r.generators[48] = saturate16(std::floor(static_cast<double>(r.generators[48]) * 0.4));
      const auto g = [&](std::size_t op) { return r.generators[op]; };
      r.sample_name = s.name;
      r.sample_index = *iz->sample;
      r.sample_rate = s.sample_rate;
      r.exclusive_class = static_cast<std::uint16_t>(g(57));
      r.target_key = g(46) >= 0 ? static_cast<std::uint8_t>(std::min<int>(g(46), 127)) : key;
      r.velocity = g(47) >= 0 ? static_cast<std::uint8_t>(std::min<int>(g(47), 127)) : velocity;
      r.root_key = (g(58) >= 0 && g(58) <= 127) ? static_cast<std::uint8_t>(g(58)) : s.original_pitch;
      r.pitch_correction = s.pitch_correction;
      r.sample_mode = static_cast<std::uint8_t>(std::clamp<int>(g(54), 0, 3));
      r.playback_ratio = static_cast<double>(s.sample_rate) / static_cast<double>(output_rate) *
                         std::pow(2.0, static_cast<double>(s.pitch_correction) / 1200.0);
      if (s.compressed) {
        r.loop_start = s.loop_start;
        r.loop_end = s.loop_end;
      } else {
        r.loop_start = s.loop_start >= s.start ? s.loop_start - s.start : 0;
        r.loop_end = s.loop_end >= s.start ? s.loop_end - s.start : 0;
      }
      r.preset_zone = pz->index;
      r.instrument = inst;
      r.instrument_zone = iz->index;
      // Modulators.
      const std::size_t im = bank.instrument_modulators.size();
      const std::size_t pm = bank.preset_modulators.size();
      if (!modulators_in_range(iz, im) || !modulators_in_range(ig, im) || !modulators_in_range(pz, pm) ||
          !modulators_in_range(pg, pm)) {
        return std::unexpected(ResolveError::InvalidTable);
      }
      const std::size_t expected_mods = records(iz, bank.instrument_modulators).size() +
                                        records(ig, bank.instrument_modulators).size() + defaults.size() +
                                        records(pz, bank.preset_modulators).size() +
                                        records(pg, bank.preset_modulators).size();
      r.modulators.reserve(expected_mods);
      r.raw_modulators.reserve(expected_mods - defaults.size());
      for (const auto& rec : records(iz, bank.instrument_modulators)) {
        r.modulators.push_back(ResolvedModulator::from_record(rec));
        r.raw_modulators.push_back(rec);
      }
      for (const auto& rec : records(ig, bank.instrument_modulators)) {
        if (!has_identity(r.raw_modulators, rec)) {
          r.raw_modulators.push_back(rec);
          r.modulators.push_back(ResolvedModulator::from_record(rec));
        }
      }
      for (const ResolvedModulator& d : defaults) {
        const bool present = std::any_of(r.modulators.begin(), r.modulators.end(),
                                         [&](const ResolvedModulator& m) { return m.same_identity(d); });
        if (!present) r.modulators.push_back(d);
      }
      const auto own = records(pz, bank.preset_modulators);
      for (const auto& rec : own) {
        r.raw_modulators.push_back(rec);
        add_preset_record(r.modulators, rec);
      }
      std::vector<sf3::ModulatorRecord> global_seen;
      for (const auto& rec : records(pg, bank.preset_modulators)) {
        if (has_identity(own, rec) || has_identity(global_seen, rec)) continue;
        global_seen.push_back(rec);
        add_preset_record(r.modulators, rec);
        if (!has_identity(r.raw_modulators, rec)) r.raw_modulators.push_back(rec);
      }
      out.push_back(std::move(r));
    }
  }
  if (out.empty()) {
    return std::unexpected(ResolveError::NoInstrumentZone);
  }
  return out;
}

}  // namespace tarvik_soundfont::resolver
