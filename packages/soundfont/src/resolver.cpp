/*
 * Resolving a note walks from a preset's zones to the instruments they link and on to the samples,
 * writing one recipe for each matching pair of zones. `resolve_core` does this for both entry
 * points: `resolve_with_defaults` lets the lists grow, while `resolve_into_scratch` works in
 * storage reserved beforehand and reports a note that does not fit. At each level `select` gathers
 * the matching zones and the global zone, `apply` layers their generators, and the modulators are
 * merged from the instrument side outwards to the preset. For the scratch path, `scratch_sizing`
 * measures a bank, `ResolveScratch::with_room` reserves from such numbers, and the same scratch
 * can then serve note after note.
 */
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

// These operators choose a zone or link it onwards, so `apply` keeps them out of the generator
// slots; `select` and `resolve_core` read ranges and links from the zone's own fields.
constexpr std::uint16_t kInstrument = 41;
constexpr std::uint16_t kKeyRange = 43;
constexpr std::uint16_t kVelRange = 44;
constexpr std::uint16_t kSampleId = 53;

// A missing range accepts every value. Both ends are inclusive, and a range with lo above hi
// accepts nothing.
bool in_range(const std::optional<sf3::KeyRange>& r, std::uint8_t v) {
  return !r || (r->lo <= v && v <= r->hi);
}

// The end of a header's zone span: the smallest bag index of any header above b, else the
// terminal bag (`bag_count` counts bag records, terminal included). One walk over the
// headers: for one note; `SortedBags` serves a walk over every header.
template <typename Header>
std::int64_t span_end(std::uint16_t b, const std::vector<Header>& headers, std::size_t bag_count) {
  // Signed arithmetic, so that a table with no bag records gives -1, which callers see as an empty
  // span, rather than a huge unsigned end.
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

// The distinct bag indexes of a header list in ascending order: `span_end` by binary
// search. Headers that share a bag index share their span, and the spans of distinct
// indexes do not overlap, so a walk over `starts` visits each zone at most once.
class SortedBags {
 public:
  // With headers at bags 4, 0, 4, 9 and 13 bag records, `bags_` becomes 0, 4, 9; then
  // `span_end(4)` is 9 and `span_end(9)` is 12, the terminal bag.
  template <typename Header>
  SortedBags(const std::vector<Header>& headers, std::size_t bag_count) : bag_count_(bag_count) {
    bags_.reserve(headers.size());
    for (const Header& h : headers) bags_.push_back(h.bag_index);
    std::ranges::sort(bags_);
    // `std::unique` drops only adjacent repeats, so it relies on the sort before it.
    bags_.erase(std::unique(bags_.begin(), bags_.end()), bags_.end());
  }
  std::int64_t span_end(std::uint16_t b) const {
    const auto above = std::ranges::upper_bound(bags_, b);
    return above != bags_.end() ? *above : static_cast<std::int64_t>(bag_count_) - 1;
  }
  const std::vector<std::uint16_t>& starts() const { return bags_; }

 private:
  std::vector<std::uint16_t> bags_;
  std::size_t bag_count_;
};

// Room check: a fixed scratch never grows a list.
template <typename T>
bool room(const std::vector<T>& v, bool fixed) {
  return !fixed || v.size() < v.capacity();
}

// Full means that a fixed scratch was too small and leaves `error` untouched; Error comes with
// `error` set.
enum class Status : std::uint8_t { Ok, Error, Full };

// Splits the zones of [b, e) by whether they carry a link: linked zones that match the note become
// candidates in table order, and an unlinked one is taken as the global zone. The pointers refer
// into `zones`, so they hold only while that vector is unchanged.
template <typename Zone, typename HasLink>
Status select(std::uint16_t b, std::int64_t e, const std::vector<Zone>& zones, std::size_t generator_count,
              std::uint8_t key, std::uint8_t velocity, HasLink has_link, std::vector<const Zone*>& candidates,
              const Zone*& global, bool fixed, ResolveError& error) {
  candidates.clear();
  global = nullptr;
  for (std::int64_t z = b; z < e; ++z) {
    // The zone table may be shorter than the bag count implies, so each index is checked before
    // use.
    if (static_cast<std::size_t>(z) >= zones.size()) {
      error = ResolveError::InvalidTable;
      return Status::Error;
    }
    const Zone& zone = zones[static_cast<std::size_t>(z)];
    // Checked for every zone in the span, matching or not, so `apply` can index the generators
    // without a check of its own.
    if (zone.generator_start > zone.generator_end || zone.generator_end > generator_count) {
      error = ResolveError::InvalidTable;
      return Status::Error;
    }
    if (has_link(zone)) {
      if (in_range(zone.key_range, key) && in_range(zone.velocity_range, velocity)) {
        if (!room(candidates, fixed)) return Status::Full;
        candidates.push_back(&zone);
      }
    } else {
      global = &zone;
    }
  }
  // The global zone's range stands in only for a range the candidate lacks. With a global key
  // range of 0 to 59 and key 60, a zone without a key range is dropped, while one with 48 to 72
  // stays. This waits for the end of the walk, when the global zone is known.
  if (global != nullptr) {
    const Zone& g = *global;
    std::erase_if(candidates, [&](const Zone* c) {
      return (!c->key_range && !in_range(g.key_range, key)) ||
             (!c->velocity_range && !in_range(g.velocity_range, velocity));
    });
  }
  return Status::Ok;
}

// Writes a zone's generators into `slots` (later records of one operator win).
template <typename Zone>
void apply(Generators& slots, const Zone* zone, const std::vector<sf3::GeneratorRecord>& gens) {
  if (zone == nullptr) return;
  for (std::size_t g = zone->generator_start; g < zone->generator_end; ++g) {
    const auto op = gens[g].operator_id;
    // The last test also keeps an unknown operator from writing past the end of `slots`.
    if (op == kInstrument || op == kKeyRange || op == kVelRange || op == kSampleId || op >= kGeneratorCount) {
      continue;
    }
    slots[op] = gens[g].amount_i16();
  }
}

// Must hold before `records` is called on the same zone: a reversed range would wrap the
// subtraction there, and one past the end would make an invalid span.
template <typename Zone>
bool modulators_in_range(const Zone* zone, std::size_t count) {
  return zone == nullptr || (zone->modulator_start <= zone->modulator_end && zone->modulator_end <= count);
}

// A view into the bank's table, not a copy; empty when there is no zone.
template <typename Zone>
std::span<const sf3::ModulatorRecord> records(const Zone* zone,
                                              const std::vector<sf3::ModulatorRecord>& mods) {
  if (zone == nullptr) return {};
  return std::span(mods).subspan(zone->modulator_start, zone->modulator_end - zone->modulator_start);
}

// The clamp comes before the cast because converting an out-of-range double to an integer is
// undefined.
std::int16_t saturate16(double v) { return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)); }

// Adds a preset-level record: to an existing identity's amount, else as a new modulator.
void add_preset_record(std::vector<ResolvedModulator>& mods, const sf3::ModulatorRecord& r) {
  const ResolvedModulator m = ResolvedModulator::from_record(r);
  // Amounts add up: 100 already present and a record of -40 leave 60. The first match takes the
  // whole change.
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
  // Reached only for a value outside the enumerators.
  return "InvalidTable";
}

// Slots not written here stay 0. The -1 in slots 46, 47 and 58 means "not set": `resolve_core`
// then falls back to the played key, the played velocity and the sample's own pitch.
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

// The check runs against the growing list, which is what drops repeats within `more`. `more` must
// not view `list` itself, since `push_back` may move its storage.
void append_unique(std::vector<sf3::ModulatorRecord>& list, std::span<const sf3::ModulatorRecord> more) {
  for (const auto& r : more) {
    if (!has_identity(list, r)) list.push_back(r);
  }
}

namespace {

// The resolution itself. `fixed`: every list keeps its capacity (recipe slots are reused,
// Full when something does not fit); otherwise lists grow.
Status resolve_core(const sf3::SoundFont& bank, std::size_t preset_index, std::uint8_t key, std::uint8_t velocity,
                    std::uint32_t output_rate, std::span<const ResolvedModulator> defaults, ResolveScratch& sc,
                    bool fixed, ResolveError& error) {
  // Reset before anything can fail, so an early error does not leave the previous note's recipes
  // counted.
  sc.count = 0;
  if (preset_index >= bank.presets.size()) {
    error = ResolveError::BankProgramNotFound;
    return Status::Error;
  }
  const std::uint16_t pb = bank.presets[preset_index].bag_index;
  const std::int64_t pe = span_end(pb, bank.presets, bank.preset_bags.size());
  // Also covers the last preset when it starts at the terminal bag: bag index 5 with 6 bag records
  // gives an end of 5 and no zones.
  if (pe <= pb) {
    error = ResolveError::NoPresetZone;
    return Status::Error;
  }
  const sf3::PresetZone* pg = nullptr;
  Status st = select<sf3::PresetZone>(
      pb, pe, bank.preset_zones, bank.preset_generators.size(), key, velocity,
      [](const sf3::PresetZone& z) { return z.instrument.has_value(); }, sc.preset_candidates, pg, fixed, error);
  if (st != Status::Ok) return st;
  const Generators defaults_table = generator_defaults();

  for (const sf3::PresetZone* pz : sc.preset_candidates) {
    // `select` only saw that a link exists; its index is checked here, before it reaches the
    // instrument table.
    if (!pz->instrument || *pz->instrument >= bank.instruments.size()) {
      error = ResolveError::MissingLink;
      return Status::Error;
    }
    const std::uint16_t inst = *pz->instrument;
    const std::uint16_t ib = bank.instruments[inst].bag_index;
    const sf3::InstrumentZone* ig = nullptr;
    // The instrument candidates need a list of their own, because this call refills it while the
    // outer loop still walks the preset candidates. An instrument with no matching zone is no
    // error; it just adds no recipe.
    st = select<sf3::InstrumentZone>(
        ib, span_end(ib, bank.instruments, bank.instrument_bags.size()), bank.instrument_zones,
        bank.instrument_generators.size(), key, velocity,
        [](const sf3::InstrumentZone& z) { return z.sample.has_value(); }, sc.instrument_candidates, ig, fixed,
        error);
    if (st != Status::Ok) return st;
    for (const sf3::InstrumentZone* iz : sc.instrument_candidates) {
      if (!iz->sample || *iz->sample >= bank.samples.size()) {
        error = ResolveError::MissingSample;
        return Status::Error;
      }
      const sf3::RawSampleHeader& s = bank.samples[*iz->sample];
      // Instrument values are absolute: defaults first, then the global zone, then the zone
      // itself, each overwriting the slots it names. Preset values start from 0 and are offsets. A
      // slot with default -12000, set to -1000 by the instrument zone and 200 by the preset zone,
      // ends at -800.
      Generators inst_side = defaults_table;
      apply(inst_side, ig, bank.instrument_generators);
      apply(inst_side, iz, bank.instrument_generators);
      Generators preset_side{};
      apply(preset_side, pg, bank.preset_generators);
      apply(preset_side, pz, bank.preset_generators);
      const std::size_t im = bank.instrument_modulators.size();
      const std::size_t pm = bank.preset_modulators.size();
      if (!modulators_in_range(iz, im) || !modulators_in_range(ig, im) || !modulators_in_range(pz, pm) ||
          !modulators_in_range(pg, pm)) {
        error = ResolveError::InvalidTable;
        return Status::Error;
      }
      // An upper bound for both modulator lists, since each record or default adds at most one
      // entry. The raw list takes no defaults, hence the smaller reserve below.
      const std::size_t expected_mods = records(iz, bank.instrument_modulators).size() +
                                        records(ig, bank.instrument_modulators).size() + defaults.size() +
                                        records(pz, bank.preset_modulators).size() +
                                        records(pg, bank.preset_modulators).size();
      if (fixed) {
        if (sc.count >= sc.recipes.size()) return Status::Full;
      } else if (sc.count >= sc.recipes.size()) {
        sc.recipes.emplace_back();
      }
      // Taken after the possible `emplace_back`, which may move the slots and would leave an
      // earlier reference dangling.
      RecipeInputs& r = sc.recipes[sc.count];
      // `clear` keeps the capacity, which the room check below relies on.
      r.modulators.clear();
      r.raw_modulators.clear();
      if (fixed) {
        // All room is checked before the recipe is filled, so no later `push_back` or `assign` for
        // it needs the heap.
        if (expected_mods > r.modulators.capacity() || expected_mods > r.raw_modulators.capacity() ||
            s.name.size() > r.sample_name.capacity() || records(pg, bank.preset_modulators).size() > sc.global_seen.capacity()) {
          return Status::Full;
        }
      } else {
        r.modulators.reserve(expected_mods);
        r.raw_modulators.reserve(expected_mods - defaults.size());
      }
      for (std::size_t i = 0; i < kGeneratorCount; ++i) {
        // Summed as doubles and then clamped, so 30000 + 10000 gives 32767 instead of wrapping.
        r.generators[i] = saturate16(static_cast<double>(inst_side[i]) + static_cast<double>(preset_side[i]));
      }
      // Scaled after both sides are summed, and rounded down for negative values too: 7 becomes 2
      // and -3 becomes -2.
      r.generators[48] = saturate16(std::floor(static_cast<double>(r.generators[48]) * 0.4));
      const auto g = [&](std::size_t op) { return r.generators[op]; };
      r.sample_name.assign(s.name);
      r.sample_index = *iz->sample;
      r.sample_rate = s.sample_rate;
      r.exclusive_class = static_cast<std::uint16_t>(g(57));
      // Zero or more in slot 46 or 47 replaces the played key or velocity, capped at 127. Zones
      // were already chosen by the played values, so this does not affect matching.
      r.target_key = g(46) >= 0 ? static_cast<std::uint8_t>(std::min<int>(g(46), 127)) : key;
      r.velocity = g(47) >= 0 ? static_cast<std::uint8_t>(std::min<int>(g(47), 127)) : velocity;
      r.root_key = (g(58) >= 0 && g(58) <= 127) ? static_cast<std::uint8_t>(g(58)) : s.original_pitch;
      r.pitch_correction = s.pitch_correction;
      r.sample_mode = static_cast<std::uint8_t>(std::clamp<int>(g(54), 0, 3));
      // A 44100 Hz sample at 48000 Hz output with a correction of 12 cents gives 0.91875 x 2^0.01,
      // about 0.925. Needs a non-zero `output_rate`.
      r.playback_ratio = static_cast<double>(s.sample_rate) / static_cast<double>(output_rate) *
                         std::pow(2.0, static_cast<double>(s.pitch_correction) / 1200.0);
      if (s.compressed) {
        r.loop_start = s.loop_start;
        r.loop_end = s.loop_end;
      } else {
        // Uncompressed loop points count from the same origin as `start`: start 1000 and loop
        // start 1500 give 500. A point before the start becomes 0, as the unsigned subtraction
        // would wrap.
        r.loop_start = s.loop_start >= s.start ? s.loop_start - s.start : 0;
        r.loop_end = s.loop_end >= s.start ? s.loop_end - s.start : 0;
      }
      r.preset_zone = pz->index;
      r.instrument = inst;
      r.instrument_zone = iz->index;
      // Modulators.
      for (const auto& rec : records(iz, bank.instrument_modulators)) {
        r.modulators.push_back(ResolvedModulator::from_record(rec));
        r.raw_modulators.push_back(rec);
      }
      // The instrument's global records fill in only identities that the zone's own records leave
      // open.
      for (const auto& rec : records(ig, bank.instrument_modulators)) {
        if (!has_identity(r.raw_modulators, rec)) {
          r.raw_modulators.push_back(rec);
          r.modulators.push_back(ResolvedModulator::from_record(rec));
        }
      }
      // Defaults come after both instrument levels, so that a bank's record replaces the default
      // of the same identity, and before the preset levels, so that preset amounts can add to a
      // default.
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
      // Tracks the global records already used, so a repeated identity is added once.
      // `raw_modulators` could not serve for this: it also holds instrument records, and a preset
      // global record must still add to those.
      sc.global_seen.clear();
      for (const auto& rec : records(pg, bank.preset_modulators)) {
        if (has_identity(own, rec) || has_identity(sc.global_seen, rec)) continue;
        sc.global_seen.push_back(rec);
        add_preset_record(r.modulators, rec);
        if (!has_identity(r.raw_modulators, rec)) r.raw_modulators.push_back(rec);
      }
      // Counted only once the recipe is complete.
      ++sc.count;
    }
  }
  // Also the result when no preset zone matched the note.
  if (sc.count == 0) {
    error = ResolveError::NoInstrumentZone;
    return Status::Error;
  }
  return Status::Ok;
}

}  // namespace

std::expected<std::vector<RecipeInputs>, ResolveError> resolve_with_defaults(
    const sf3::SoundFont& bank, std::size_t preset_index, std::uint8_t key, std::uint8_t velocity,
    std::uint32_t output_rate, std::span<const ResolvedModulator> defaults) {
  ResolveScratch sc;
  ResolveError error = ResolveError::InvalidTable;
  if (resolve_core(bank, preset_index, key, velocity, output_rate, defaults, sc, false, error) != Status::Ok) {
    return std::unexpected(error);
  }
  sc.recipes.resize(sc.count);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(sc.recipes);
}

ScratchSizing scratch_sizing(const sf3::SoundFont& bank) {
  ScratchSizing out;
  // Zones in the span that really exist in the table; 0 for an empty span.
  const auto zone_span = [](std::uint16_t b, std::int64_t e, std::size_t size) {
    const std::int64_t end = std::min<std::int64_t>(e, static_cast<std::int64_t>(size));
    return end > b ? static_cast<std::size_t>(end - b) : std::size_t{0};
  };
  const SortedBags instrument_bags(bank.instruments, bank.instrument_bags.size());
  const SortedBags preset_bags(bank.presets, bank.preset_bags.size());
  // Worked out once per instrument, so that preset zones can look up their link instead of
  // measuring the instrument again.
  std::vector<std::size_t> instrument_zones(bank.instruments.size(), 0);
  for (std::size_t i = 0; i < bank.instruments.size(); ++i) {
    const std::uint16_t ib = bank.instruments[i].bag_index;
    instrument_zones[i] = zone_span(ib, instrument_bags.span_end(ib), bank.instrument_zones.size());
    out.instrument_zones = std::max(out.instrument_zones, instrument_zones[i]);
  }
  for (const std::uint16_t pb : preset_bags.starts()) {
    const std::int64_t pe = preset_bags.span_end(pb);
    const std::size_t n = zone_span(pb, pe, bank.preset_zones.size());
    out.preset_zones = std::max(out.preset_zones, n);
    std::size_t recipes = 0;
    for (std::size_t z = pb; z < pb + n; ++z) {
      const auto& link = bank.preset_zones[z].instrument;
      // A preset with two zones linking instruments of 3 and 5 zones counts 8 recipes. Global
      // zones are counted too, so the result is an upper bound. A link outside the table adds
      // nothing, as resolving it ends in MissingLink.
      if (link && *link < instrument_zones.size()) recipes += instrument_zones[*link];
    }
    out.recipes = std::max(out.recipes, recipes);
  }
  return out;
}

ResolveScratch ResolveScratch::with_room(std::size_t recipes, std::size_t modulators, std::size_t preset_zones,
                                         std::size_t instrument_zones) {
  ResolveScratch sc;
  sc.preset_candidates.reserve(preset_zones);
  sc.instrument_candidates.reserve(instrument_zones);
  sc.global_seen.reserve(modulators);
  // Resized rather than reserved, because the slots must exist to hold their own reserved storage.
  // Move the finished scratch, don't copy it: a copied vector need not keep spare capacity.
  sc.recipes.resize(recipes);
  for (RecipeInputs& r : sc.recipes) {
    // A sample name longer than the string's capacity makes the note count as Full.
    r.sample_name.reserve(32);
    r.modulators.reserve(modulators);
    r.raw_modulators.reserve(modulators);
  }
  return sc;
}

std::optional<std::expected<void, ResolveError>> resolve_into_scratch(
    const sf3::SoundFont& bank, std::size_t preset_index, std::uint8_t key, std::uint8_t velocity,
    std::uint32_t output_rate, std::span<const ResolvedModulator> defaults, ResolveScratch& scratch) noexcept {
  ResolveError error = ResolveError::InvalidTable;
  switch (resolve_core(bank, preset_index, key, velocity, output_rate, defaults, scratch, true, error)) {
    case Status::Ok:
      return std::expected<void, ResolveError>{};
    case Status::Error:
      return std::expected<void, ResolveError>{std::unexpected(error)};
    case Status::Full:
      break;
  }
  // Some recipes may already be written when room runs out; the reset keeps a partial note from
  // being read as a result.
  scratch.count = 0;
  return std::nullopt;
}

}  // namespace tarvik_soundfont::resolver
