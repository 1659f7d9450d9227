/*
 * Turns a track's loosely typed "instrument" object into what the host plays.
 * `mapped_instrument_id` gates the other steps: "ora" wins outright, then the catalogue may claim
 * the track, and what remains becomes a SoundFont patch parsed from the preset text. Missing or
 * malformed members never raise an error; they fall back to none or to patch 0. Nothing is kept
 * between calls.
 */
#include "instrument_map.hpp"

#include <algorithm>
#include <array>

#include "ora_params.hpp"

namespace tarvik_engine_host::instrument_map {

namespace {

const std::string* string_member(const payload::Payload* object, std::string_view key) {
  if (object == nullptr) {
    return nullptr;
  }
  const payload::Payload* value = object->get(key);
  return value == nullptr ? nullptr : value->as_string();
}

// An optional "+" and one or more decimal digits, at most 65535.
std::optional<std::uint32_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value stays far below the 32-bit limit however long the
    // text is.
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return value;
}

constexpr PackedPatch pack(std::uint32_t channel, std::uint32_t program, std::uint32_t msb,
                           std::uint32_t lsb) {
  return channel | (program << 8) | (msb << 16) | (lsb << 24);
}

}  // namespace

std::optional<std::string> mapped_instrument_id(const payload::Payload& track) {
  const payload::Payload* instrument = track.get("instrument");
  if (instrument == nullptr || !instrument->is_object()) {
    return std::nullopt;
  }
  const std::string* id = string_member(instrument, "instrumentId");
  if (id != nullptr && (*id == "ora" || *id == "drum-sampler" || *id == "gm-player")) {
    return *id;
  }
  return std::nullopt;
}

// The result 0 is also the packed form of the valid preset "0-0-0", so a caller cannot tell a bad
// preset from that one.
PackedPatch patch_for_track(const payload::Payload& track) {
  if (mapped_instrument_id(track) != "gm-player") {
    return 0;
  }
  const std::string* preset = string_member(track.get("instrument"), "activePresetId");
  if (preset == nullptr) {
    return 0;
  }
  std::array<std::uint32_t, 3> fields{};
  std::string_view rest = *preset;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t dash = rest.find('-');
    const bool last = i + 1 == fields.size();
    // A dash must follow the first two fields and must not follow the third: "0-5" fails at the
    // second field, "0-0-5-1" at the third.
    if (last != (dash == std::string_view::npos)) {
      return 0;
    }
    const auto value = parse_u16(rest.substr(0, dash));
    if (!value) {
      return 0;
    }
    fields[i] = *value;
    rest = last ? std::string_view{} : rest.substr(dash + 1);
  }
  const auto [msb, lsb, program] = fields;
  // Bank 128 selects channel 9 and drops both bank bytes; the middle field must still parse but is
  // otherwise ignored. "128-0-25" packs to 9 + 25 * 256 = 6409.
  if (msb == 128) {
    return program < 128 ? pack(9, program, 0, 0) : 0;
  }
  // The parser lets through values up to 65535, so each field is held to 7 bits here, before
  // packing could spill it into the next byte. "8-0-4" packs to 8 * 65536 + 4 * 256 = 525312.
  if (msb < 128 && lsb < 128 && program < 128) {
    return pack(0, program, msb, lsb);
  }
  return 0;
}

TrackInstrument instrument_for_track(const payload::Payload& track,
                                     const drum_kits::DrumCatalogue* catalogue) {
  if (mapped_instrument_id(track) == "ora") {
    return Ora{};
  }
  // Asked about every track that is not "ora", whatever its instrument id, so a kit takes
  // precedence over the SoundFont patch.
  if (catalogue != nullptr) {
    if (const auto choice = catalogue->kit_for_track(track)) {
      std::size_t index = 0;
      for (std::size_t i = 0; i < catalogue->kits.size(); ++i) {
        if (catalogue->kits[i].id == choice->kit->id) {
          index = i;
          break;
        }
      }
      return DrumKit{index};
    }
  }
  return SoundFont{patch_for_track(track)};
}

std::optional<std::string> imported_bank_for_track(const payload::Payload& track,
                                                   std::string_view mounted_bank_id) {
  const payload::Payload* instrument = track.get("instrument");
  if (instrument == nullptr || !instrument->is_object()) {
    return std::nullopt;
  }
  const std::string* bank = string_member(instrument, "bankId");
  if (bank == nullptr || bank->empty() || *bank == mounted_bank_id) {
    return std::nullopt;
  }
  return *bank;
}

payload::Payload with_instrument_gestures(const payload::Payload* values,
                                          const InstrumentParamLookup& overlay, std::string_view track_id) {
  const auto& manifest = ora_params::manifest::parsed();
  if (!manifest) {
    return values != nullptr ? *values : payload::Payload(nullptr);
  }
  payload::Object members;
  // Values that are not an object are dropped here, and the result then holds the live parameters
  // alone.
  if (values != nullptr && values->as_object() != nullptr) {
    members = *values->as_object();
  }
  for (const ora_params::OraParameter& parameter : manifest->parameters) {
    const std::optional<double> live = overlay(track_id, parameter.id);
    if (!live) {
      continue;
    }
    // With duplicate keys just the first member changes; later ones keep their old value and
    // place.
    const auto first = std::ranges::find(members, parameter.id, &payload::Member::key);
    if (first != members.end()) {
      first->value = payload::Payload(*live);
    } else {
      members.push_back({parameter.id, payload::Payload(*live)});
    }
  }
  return payload::Payload(std::move(members));
}

}  // namespace tarvik_engine_host::instrument_map
