/*
 * Turns three JSON texts into one DrumCatalogue and answers lookups on it. parse_catalogue reads
 * the kits, then the integrity list, then the note aliases, and stops at the first failure, so a
 * caller gets either a complete catalogue or one message. Each kit's sample asset ids are derived
 * last because they need both the kits and the digests. parsed() keeps the result for the embedded
 * texts for the life of the process, and catalogue() hands it out unless a test has installed
 * another catalogue or simulated a failure.
 */
#include "drum_kits.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "embedded_texts.hpp"
#include "json_tape.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::drum_kits {

namespace {

using Json = payload::Json;

std::unexpected<std::string> failure(std::string message) { return std::unexpected(std::move(message)); }

// A note key: an optional "+", then one or more ASCII digits (leading zeros allowed),
// at most 127.
std::optional<std::uint8_t> note_key(std::string_view key) {
  if (!key.empty() && key.front() == '+') {
    key.remove_prefix(1);
  }
  if (key.empty()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // The cap keeps a long digit string from overflowing: a value that reaches 1000 stays there
    // and still fails the range check. "036" gives 36, while "128" and "99999999999" give none.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000U);
  }
  if (value > 127) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// The member's value, or nullptr (objects only).
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A JSON integer (not a float) that is not negative.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  // Unsigned goes first because is_number_integer also holds for unsigned values, and one above
  // the int64 maximum would turn negative when read as signed.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Accepts integers and floats alike, so a bound may be written 1 or 1.0; strings, booleans and
// null give none.
std::optional<double> number(const Json& value) {
  if (value.is_number_unsigned()) {
    return static_cast<double>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    return static_cast<double>(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    return value.get<double>();
  }
  return std::nullopt;
}

// A sample must be a plain file name with no directory part. ".." is refused anywhere in the name,
// so "kick..wav" fails as well.
bool bare_name(const Json& value) {
  if (!value.is_string()) {
    return false;
  }
  const std::string& name = value.get_ref<const std::string&>();
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos;
}

// A SHA-256 is 32 bytes, hence exactly 64 hex digits. Both letter cases pass here; parse_catalogue
// lower-cases the digest before storing it.
bool hex_digest(const Json& value) {
  if (!value.is_string()) {
    return false;
  }
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Builds one velocity zone; `prefix` names the kit and note in each message. Success guarantees
// that "velRange" holds two numbers, which parse_kit relies on when it reads the upper bound
// again.
std::expected<DrumZone, std::string> parse_zone(const Json& zone, const std::string& prefix) {
  const Json* range = member(zone, "velRange");
  std::optional<double> lo;
  std::optional<double> hi;
  if (range != nullptr && range->is_array() && range->size() == 2) {
    lo = number((*range)[0]);
    hi = number((*range)[1]);
  }
  // A missing or malformed range leaves the bounds empty and fails here together with bad values.
  // Equal bounds pass, so [0.5, 0.5] is accepted, while [0.6, 0.4] and [0, 1.2] are refused.
  if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi) || !(0.0 <= *lo) || !(*lo <= 1.0) ||
      !(*lo <= *hi) || !(0.0 <= *hi) || !(*hi <= 1.0)) {
    return failure(prefix + ": velRange is not two numbers with 0 <= lo <= hi <= 1");
  }
  const Json* samples = member(zone, "samples");
  if (samples == nullptr || !samples->is_array() || samples->empty()) {
    return failure(prefix + ": no samples");
  }
  DrumZone parsed;
  parsed.lo = static_cast<float>(*lo);
  parsed.hi = static_cast<float>(*hi);
  for (const Json& sample : *samples) {
    if (!bare_name(sample)) {
      return failure(prefix + ": sample filename is not a bare, non-empty name");
    }
    parsed.samples.push_back(sample.get<std::string>());
  }
  return parsed;
}

// The id is read first because every later message names the kit by it. One bad note or zone
// refuses the whole kit, and parse_catalogue then refuses the whole catalogue.
std::expected<DrumKit, std::string> parse_kit(const Json& element) {
  const Json* id = member(element, "id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return failure("drum kit catalogue: a kit has no id");
  }
  DrumKit kit;
  kit.id = id->get<std::string>();
  const Json* name = member(element, "name");
  if (name == nullptr || !name->is_string()) {
    return failure("drum kit " + kit.id + ": name is not a string");
  }
  kit.name = name->get<std::string>();
  const Json* zones = member(element, "zones");
  if (zones == nullptr || !zones->is_object()) {
    return failure("drum kit " + kit.id + ": zones is not an object");
  }
  for (const auto& [key, note_zones] : zones->items()) {
    const auto note = note_key(key);
    if (!note) {
      return failure("drum kit " + kit.id + ": note key " + key + " is not 0..=127");
    }
    const std::string prefix = "drum kit " + kit.id + " note " + std::to_string(*note);
    if (!note_zones.is_array() || note_zones.empty()) {
      return failure(prefix + ": no zones");
    }
    DrumNote parsed{*note, {}};
    double highest = 0.0;  // of the upper bounds accepted so far
    for (const Json& zone : note_zones) {
      // This has to succeed before the upper bound is read below, since that read dereferences the
      // range without checking it.
      auto accepted = parse_zone(zone, prefix);
      if (!accepted) {
        return failure(std::move(accepted.error()));
      }
      // Only upper bounds are ordered; overlapping or gapped zones are accepted.
      const double hi = *number((*member(zone, "velRange"))[1]);
      // Compares the doubles from the text, not the floats stored in the zone. Upper bounds 0.5,
      // 0.5, 1.0 pass; 0.8 followed by 0.5 fails.
      if (!parsed.zones.empty() && highest > hi) {
        return failure(prefix + ": zones are not in ascending velocity order");
      }
      highest = std::max(highest, hi);
      parsed.zones.push_back(std::move(*accepted));
    }
    kit.notes.push_back(std::move(parsed));
  }
  return kit;
}

}  // namespace

std::vector<std::string> DrumKit::sample_files() const {
  std::vector<std::string> files;
  for (const DrumNote& note : notes) {
    for (const DrumZone& zone : note.zones) {
      for (const std::string& sample : zone.samples) {
        // A linear search instead of a set keeps the order of first appearance: zones [a, b] and
        // [b, c] give a, b, c. Positions in this list must match those in sample_asset_ids.
        if (std::ranges::find(files, sample) == files.end()) {
          files.push_back(sample);
        }
      }
    }
  }
  return files;
}

std::expected<DrumCatalogue, std::string> parse_catalogue(std::string_view catalogue_text,
                                                          std::string_view alias_text,
                                                          std::string_view integrity_text) {
  DrumCatalogue catalogue;

  auto kits = tarvik_common::json::parse_json(catalogue_text);
  if (!kits) {
    return failure("drum kit catalogue: " + kits.error());
  }
  if (!kits->is_array()) {
    return failure("drum kit catalogue: not an array");
  }
  if (kits->empty()) {
    return failure("drum kit catalogue: no kits");
  }
  for (const Json& element : *kits) {
    auto kit = parse_kit(element);
    if (!kit) {
      return failure(std::move(kit.error()));
    }
    // Ids must be unique because the digests are looked up by kit id, so two kits sharing one
    // would also share their digests.
    if (std::ranges::find(catalogue.kits, kit->id, &DrumKit::id) != catalogue.kits.end()) {
      return failure("drum kit catalogue: duplicate kit id " + kit->id);
    }
    catalogue.kits.push_back(std::move(*kit));
  }

  auto integrity = tarvik_common::json::parse_json(integrity_text);
  if (!integrity) {
    return failure("drum kit integrity: " + integrity.error());
  }
  if (!integrity->is_object()) {
    return failure("drum kit integrity: not an object");
  }
  // Kit ids here are not compared with the parsed kits: an entry for an unknown kit is stored but
  // matches none of them, and a kit without an entry simply gets no digests.
  for (const auto& [kit_id, files] : integrity->items()) {
    if (!files.is_object()) {
      return failure("drum kit integrity: " + kit_id + " is not an object");
    }
    // Creates the map even for a kit that lists no files; sample_asset_id treats an empty map like
    // a missing kit.
    auto& digests = catalogue.sample_digests[kit_id];
    std::uint64_t total = 0;
    for (const auto& [file, entry] : files.items()) {
      const Json* sha256 = member(entry, "sha256");
      if (sha256 == nullptr || !hex_digest(*sha256)) {
        return failure("drum kit integrity: " + kit_id + "/" + file + " has no 64-hex sha256");
      }
      const Json* bytes = member(entry, "bytes");
      const auto length = bytes != nullptr ? non_negative_integer(*bytes) : std::nullopt;
      if (!length) {
        return failure("drum kit integrity: " + kit_id + "/" + file + " has no byte length");
      }
      // A saturating sum cannot wrap round to a small number, so enormous declared lengths still
      // exceed the budget check below.
      total = tarvik_common::saturate::add(total, *length);
      // Stored lower-cased: resident ids are minted from lower-case digests, so a digest
      // written in upper case would otherwise never be found.
      std::string digest = sha256->get<std::string>();
      std::ranges::transform(digest, digest.begin(), [](char c) {
        return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
      });
      digests.insert_or_assign(file, std::move(digest));
    }
    // The budget applies to each kit separately and is inclusive: a total of exactly 67108864
    // passes, one byte more fails.
    if (total > kKitByteBudget) {
      return failure("drum kit integrity: " + kit_id + " declares " + std::to_string(total) +
                     " encoded bytes against a " + std::to_string(kKitByteBudget) + " byte budget");
    }
  }

  auto aliases = tarvik_common::json::parse_json(alias_text);
  if (!aliases) {
    return failure("gm drum aliases: " + aliases.error());
  }
  if (!aliases->is_object()) {
    return failure("gm drum aliases: not an object");
  }
  for (const auto& [key, target] : aliases->items()) {
    const auto note = note_key(key);
    if (!note) {
      return failure("gm drum aliases: key " + key + " is not 0..=127");
    }
    const auto value = non_negative_integer(target);
    if (!value || *value >= 128) {
      return failure("gm drum aliases: " + key + " maps outside 0..=127");
    }
    // Keys absent from the text keep an empty entry. Targets are not followed further or checked
    // against the kits' notes.
    catalogue.aliases[*note] = static_cast<std::uint8_t>(*value);
  }

  // Runs after the integrity list is stored, or no digest would be found. A file without a digest
  // still gets an entry, which keeps the ids aligned with sample_files().
  for (DrumKit& kit : catalogue.kits) {
    for (const std::string& file : kit.sample_files()) {
      kit.sample_asset_ids.push_back(catalogue.sample_asset_id(kit.id, file).value_or(std::string()));
    }
  }
  return catalogue;
}

// The returned pointer refers into `kits`, so it holds only while this catalogue lives and its
// kits are not changed.
std::optional<KitChoice> DrumCatalogue::kit_for_track(const payload::Payload& track) const {
  const payload::Payload* instrument = track.get("instrument");
  if (instrument == nullptr || !instrument->is_object()) {
    return std::nullopt;
  }
  const payload::Payload* id = instrument->get("instrumentId");
  if (id == nullptr || id->as_string() == nullptr || *id->as_string() != "drum-sampler" || kits.empty()) {
    return std::nullopt;
  }
  double k = 0.0;
  const payload::Payload* values = instrument->get("values");
  const payload::Payload* kit = values != nullptr ? values->get("kit") : nullptr;
  if (kit != nullptr && kit->as_number() != nullptr) {
    k = *kit->as_number();
  }
  std::size_t index = 0;
  // With three kits, 1.5 rounds to 2, -0.4 gives 0 and 7 is clamped to 2. NaN and both infinities
  // skip this and keep the first kit, so positive infinity does not select the last one.
  if (std::isfinite(k)) {
    const double r = std::round(k);  // halves away from zero
    const std::size_t last = kits.size() - 1;
    // The range is settled on doubles before any conversion, so only a value strictly between 0
    // and the last index is turned into an integer.
    if (r <= 0.0) {
      index = 0;
    } else if (r >= static_cast<double>(last)) {
      index = last;
    } else {
      index = tarvik_common::saturate::to_int<std::size_t>(r);
    }
  }
  return KitChoice{index, &kits[index]};
}

// The lookup needs the kit id as well as the file name, since two kits may use one file name for
// different contents.
std::optional<std::string> DrumCatalogue::sample_asset_id(std::string_view kit_id,
                                                          std::string_view file) const {
  const auto kit = sample_digests.find(kit_id);
  if (kit == sample_digests.end() || kit->second.empty()) {
    return std::nullopt;
  }
  const auto entry = kit->second.find(file);
  if (entry == kit->second.end()) {
    return std::nullopt;
  }
  return std::string(kSampleIdPrefix) + entry->second;
}

const std::expected<DrumCatalogue, std::string>& parsed() {
  // Initialisation of a function-local static runs once even when threads race for it, and the
  // returned reference stays valid until the process ends.
  static const std::expected<DrumCatalogue, std::string> result =
      parse_catalogue(embedded_texts::drum_kit_catalogue(), embedded_texts::gm_drum_aliases(),
                      embedded_texts::drum_kit_integrity());
  return result;
}

std::expected<void, std::string> validate() {
  const auto& result = parsed();
  if (!result) {
    return std::unexpected(result.error());
  }
  return {};
}

namespace {

std::optional<DrumCatalogue>& installed_for_tests() {
  static std::optional<DrumCatalogue> catalogue;
  return catalogue;
}

bool& failed_for_tests() {
  static bool failed = false;
  return failed;
}

}  // namespace

// The simulated failure is tested first, then the installed catalogue. The embedded texts are
// therefore not parsed while either is in effect.
const DrumCatalogue* catalogue() {
  if (failed_for_tests()) {
    return nullptr;
  }
  if (const auto& installed = installed_for_tests()) {
    return &*installed;
  }
  const auto& result = parsed();
  return result ? &*result : nullptr;
}

// Replaces the object that catalogue() may already have handed out, so pointers to it or to its
// kits must not be used after this call.
void set_catalogue_for_tests(std::optional<DrumCatalogue> catalogue) {
  failed_for_tests() = false;
  installed_for_tests() = std::move(catalogue);
}

// Also drops the installed catalogue, so kits taken from it end here.
void set_catalogue_failed_for_tests() {
  failed_for_tests() = true;
  installed_for_tests().reset();
}

}  // namespace tarvik_engine_host::drum_kits
