// What a session track plays: the mapping of a track's "instrument" object to a
// SoundFont patch, a catalogue drum kit or the "ora" synthesiser. Pure functions over
// borrowed payloads (connection thread, offline render worker).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drum_kits.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::instrument_map {

// Packed patch: byte 0 channel, byte 1 program, byte 2 bank MSB, byte 3 bank LSB.
using PackedPatch = std::uint32_t;

struct SoundFont {
  PackedPatch patch = 0;
  bool operator==(const SoundFont&) const = default;
};
struct DrumKit {
  std::size_t index = 0;  // position in the catalogue
  bool operator==(const DrumKit&) const = default;
};
struct Ora {
  bool operator==(const Ora&) const = default;
};
using TrackInstrument = std::variant<SoundFont, DrumKit, Ora>;

inline constexpr std::uint8_t patch_channel(PackedPatch p) { return p & 0xffU; }
inline constexpr std::uint8_t patch_program(PackedPatch p) { return (p >> 8) & 0xffU; }
inline constexpr std::uint8_t patch_bank_msb(PackedPatch p) { return (p >> 16) & 0xffU; }
inline constexpr std::uint8_t patch_bank_lsb(PackedPatch p) { return (p >> 24) & 0xffU; }

// Any thread: "ora", "drum-sampler" or "gm-player" from "instrument"."instrumentId", else none.
std::optional<std::string> mapped_instrument_id(const payload::Payload& track);

// Any thread: the "gm-player" track's "activePresetId" (bank MSB-bank LSB-program)
// packed; 0 otherwise.
PackedPatch patch_for_track(const payload::Payload& track);

// Any thread: Ora, the catalogue's kit (when `catalogue` names one for the track), else SoundFont.
TrackInstrument instrument_for_track(const payload::Payload& track,
                                     const drum_kits::DrumCatalogue* catalogue);

// Any thread: "instrument"."bankId" when non-empty and different from `mounted_bank_id`.
std::optional<std::string> imported_bank_for_track(const payload::Payload& track,
                                                   std::string_view mounted_bank_id);

// The live instrument parameters: (track id, parameter id) -> the last posted number.
using InstrumentParamLookup =
    std::function<std::optional<double>(std::string_view track, std::string_view parameter)>;

// Connection thread (or an offline render worker): an "ora" track's "values" with the
// live values of manifest parameters laid over them (the first member with the
// parameter's key replaced, else one appended); other members pass through. `values` is
// the track's "instrument"."values" or nullptr. When the manifest failed to parse, a
// copy of `values` (null without one).
payload::Payload with_instrument_gestures(const payload::Payload* values, const InstrumentParamLookup& overlay,
                                          std::string_view track_id);

// The same over any overlay that answers `instrument_param(track, parameter)` (the
// session's `params::ParamOverlay`).
template <class Overlay>
  requires requires(const Overlay& o, std::string_view s) {
    { o.instrument_param(s, s) } -> std::convertible_to<std::optional<double>>;
  }
payload::Payload with_instrument_gestures(const payload::Payload* values, const Overlay& overlay,
                                          std::string_view track_id) {
  return with_instrument_gestures(
      values,
      InstrumentParamLookup([&overlay](std::string_view track, std::string_view parameter) {
        return std::optional<double>(overlay.instrument_param(track, parameter));
      }),
      track_id);
}

}  // namespace tarvik_engine_host::instrument_map
