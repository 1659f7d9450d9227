// SoundFont 2 and 3 bank parser: turns a bank held in memory into the read-only `SoundFont`
// model (flat arrays of fixed-size records) that sample decoding, patch selection and zone
// resolution work from. Both formats share one RIFF layout; SoundFont 3 samples are Ogg
// Vorbis streams inside "smpl" and stay compressed here (decoding belongs to `pcm`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_soundfont::sf3 {

// A parse failure: one fixed message per kind and place.
struct Sf3Error {
  enum class Kind : std::uint8_t { Truncated, Invalid, Unsupported };
  Kind kind = Kind::Invalid;
  std::string_view text;  // a fixed message: a string literal

  static Sf3Error truncated(std::string_view t) { return {Kind::Truncated, t}; }
  static Sf3Error invalid(std::string_view t) { return {Kind::Invalid, t}; }
  static Sf3Error unsupported(std::string_view t) { return {Kind::Unsupported, t}; }
  bool operator==(const Sf3Error&) const = default;

  // Any thread: the debug form, kind then the quoted message: Invalid("missing phdr").
  std::string message() const;
};

struct RawPresetHeader {
  std::string name;
  std::uint16_t index = 0;   // the record number
  std::uint16_t bank = 0;    // wBank as stored
  std::uint16_t preset = 0;  // wPreset
  std::uint16_t bag_index = 0;
};

struct RawInstrumentHeader {
  std::string name;
  std::uint16_t index = 0;
  std::uint16_t bag_index = 0;
};

struct BagRecord {
  std::uint16_t index = 0;
  std::uint16_t generator_start = 0;
  std::uint16_t generator_end = 0;
  std::uint16_t modulator_start = 0;
  std::uint16_t modulator_end = 0;
};

struct GeneratorRecord {
  std::uint16_t operator_id = 0;  // the generator's operator number
  std::uint16_t amount = 0;       // 16 raw bits

  std::int16_t amount_i16() const noexcept { return static_cast<std::int16_t>(amount); }
  std::uint8_t lo() const noexcept { return static_cast<std::uint8_t>(amount & 0xFF); }
  std::uint8_t hi() const noexcept { return static_cast<std::uint8_t>(amount >> 8); }
};

struct ModulatorRecord {
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
  std::int16_t amount = 0;
  std::uint16_t amount_source = 0;
  std::uint16_t transform = 0;
  bool operator==(const ModulatorRecord&) const = default;
};

// Byte offsets into "smpl" of an Ogg Vorbis sample (equal to the header's start and end).
struct CompressedRange {
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;
};

struct RawSampleHeader {
  std::string name;
  std::optional<CompressedRange> compressed;
  std::uint32_t index = 0;
  // 16-bit samples: frames from the start of "smpl". Compressed samples: start and end are
  // byte offsets into "smpl", the loop points frame offsets within the decoded stream.
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t loop_start = 0;
  std::uint32_t loop_end = 0;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t sample_type = 0;
  std::uint16_t sample_link = 0;
  std::uint8_t original_pitch = 60;  // a stored value of 128 or more reads as 60
  std::int8_t pitch_correction = 0;  // cents
};

struct KeyRange {
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  bool operator==(const KeyRange&) const = default;
};

struct PresetZone {
  std::optional<std::uint16_t> instrument;
  std::uint16_t index = 0;  // the bag number
  std::uint16_t generator_start = 0;
  std::uint16_t generator_end = 0;
  std::uint16_t modulator_start = 0;
  std::uint16_t modulator_end = 0;
  std::optional<KeyRange> key_range;
  std::optional<KeyRange> velocity_range;
};

struct InstrumentZone {
  std::optional<std::uint32_t> sample;
  std::uint16_t index = 0;
  std::uint16_t generator_start = 0;
  std::uint16_t generator_end = 0;
  std::uint16_t modulator_start = 0;
  std::uint16_t modulator_end = 0;
  std::optional<KeyRange> key_range;
  std::optional<KeyRange> velocity_range;
};

// The parsed bank. Built once, then shared read-only.
struct SoundFont {
  std::vector<RawPresetHeader> presets;
  // Parallel to `presets`, from wBank: & 0x7F, >> 8, bit 7.
  std::vector<std::uint8_t> bank_msb;
  std::vector<std::uint8_t> bank_lsb;
  std::vector<std::uint8_t> drum_bit;
  bool xg_bank = false;
  std::vector<RawInstrumentHeader> instruments;
  std::vector<BagRecord> preset_bags;
  std::vector<BagRecord> instrument_bags;
  std::vector<GeneratorRecord> preset_generators;
  std::vector<GeneratorRecord> instrument_generators;
  std::vector<ModulatorRecord> preset_modulators;
  std::vector<ModulatorRecord> instrument_modulators;
  std::vector<RawSampleHeader> samples;
  std::vector<PresetZone> preset_zones;
  std::vector<std::uint16_t> preset_zone_owners;  // preset index per zone
  std::vector<InstrumentZone> instrument_zones;
  std::vector<std::uint16_t> instrument_zone_owners;  // instrument index per zone
  std::vector<std::uint8_t> sample_data;              // "smpl" as stored; empty when skipped
};

// One chunk of a chunk list.
struct Chunk {
  std::string_view id;  // 4 bytes
  std::span<const std::uint8_t> data;
  std::uint32_t size = 0;
};

// Start-up thread: the whole parse (`parse_with` with the skip flag false).
std::expected<SoundFont, Sf3Error> parse(std::span<const std::uint8_t> bytes);

// Start-up thread: the whole parse; with `skip_sample_data` the model's `sample_data` stays
// empty and nothing else changes.
std::expected<SoundFont, Sf3Error> parse_with(std::span<const std::uint8_t> bytes, bool skip_sample_data);

// Any thread: the chunk list filling `bytes` exactly (pad byte after odd sizes).
std::expected<std::vector<Chunk>, Sf3Error> chunks(std::span<const std::uint8_t> bytes);

// Any thread: a 20-byte name field up to its first zero byte, which must be UTF-8.
std::expected<std::string, Sf3Error> text(std::span<const std::uint8_t> field);

// Any thread: the XG test over the presets' bank MSB and program numbers.
bool parse_internal(std::span<const std::uint8_t> bank_msb, std::span<const std::uint16_t> programs);

// Any thread: fills every bag's end indexes and checks them against the record counts.
std::expected<void, Sf3Error> finish_bags(std::vector<BagRecord>& bags, std::size_t generator_total,
                                          std::size_t modulator_total);

// Any thread: whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

}  // namespace tarvik_soundfont::sf3
