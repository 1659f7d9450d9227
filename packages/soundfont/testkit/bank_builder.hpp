// Test banks built in code: RIFF chunks, SoundFont record chunks with their terminal
// records, and Ogg Vorbis streams from libvorbisenc for SoundFont 3 samples. Used by the
// tests, the fuzz seed writer and the benchmarks; never by the product.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_soundfont::testkit {

using Bytes = std::vector<std::uint8_t>;

void put_u16(Bytes& out, std::uint16_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_id(Bytes& out, std::string_view id);
// A 20-byte name field: the bytes of `name` (at most 20), zero-filled.
void put_name(Bytes& out, std::string_view name);

// A chunk: id, size, data and, when the size is odd and `pad`, one zero pad byte.
Bytes chunk(std::string_view id, const Bytes& data, bool pad = true);
// A LIST chunk of the given type holding `chunks` (already encoded).
Bytes list(std::string_view type, const std::vector<Bytes>& chunks, bool pad = true);
// "RIFF", the size of what follows, "sfbk", then `chunks`.
Bytes riff(const std::vector<Bytes>& chunks);

struct BankLayout {
  struct Preset {
    std::string name;
    std::uint16_t preset = 0;  // wPreset
    std::uint16_t bank = 0;    // wBank
    std::uint16_t bag = 0;
  };
  struct Instrument {
    std::string name;
    std::uint16_t bag = 0;
  };
  struct Bag {
    std::uint16_t generator = 0;
    std::uint16_t modulator = 0;
  };
  struct Generator {
    std::uint16_t op = 0;
    std::uint16_t amount = 0;
  };
  struct Modulator {
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
    std::int16_t amount = 0;
    std::uint16_t amount_source = 0;
    std::uint16_t transform = 0;
  };
  struct Sample {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t loop_start = 0;
    std::uint32_t loop_end = 0;
    std::uint32_t rate = 44100;
    std::uint8_t pitch = 60;
    std::int8_t correction = 0;
    std::uint16_t link = 0;
    std::uint16_t type = 1;  // mono; | 0x10 for an Ogg Vorbis stream
  };

  std::vector<Preset> presets;
  std::vector<Instrument> instruments;
  std::vector<Bag> preset_bags;
  std::vector<Bag> instrument_bags;
  std::vector<Generator> preset_generators;
  std::vector<Generator> instrument_generators;
  std::vector<Modulator> preset_modulators;
  std::vector<Modulator> instrument_modulators;
  std::vector<Sample> samples;
  Bytes smpl;

  // Terminal records (EOP, EOI, EOS, and the last bag, generator and modulator) are
  // appended unless turned off.
  bool terminals = true;
  // The data of a "pdta" chunk replaced by these bytes.
  std::map<std::string, Bytes> replace;
  // "pdta" chunks left out.
  std::set<std::string> omit;
  // Extra top-level chunks (encoded) placed before "sdta".
  std::vector<Bytes> before;

  // The data of one record chunk as `build` writes it.
  Bytes record_chunk(std::string_view id) const;
  // The "pdta" LIST.
  Bytes pdta() const;
  // The "sdta" LIST.
  Bytes sdta() const;
  // The whole bank.
  Bytes build() const;
};

// A bank of one preset, one instrument and one zone per sample: preset i (program i) has
// one zone on instrument i, which has one zone on sample i. 16-bit samples of `frames`
// frames each, filled with a ramp; the "smpl" chunk gets 46 guard frames after each.
BankLayout simple_bank(std::size_t count, std::uint32_t frames);

// Ogg Vorbis stream of `frames` frames of a 440 Hz tone at `rate` Hz, `channels` channels.
Bytes vorbis_tone(std::uint32_t frames, std::uint32_t rate, int channels, std::uint32_t serial = 1);
// The stream with its last page's granule position set to `granule` and its CRC refreshed.
Bytes with_last_granule(Bytes stream, std::int64_t granule);
// The granule position of the stream's last page.
std::int64_t last_granule(std::span<const std::uint8_t> stream);

// A SoundFont 3 bank: one preset/instrument/zone per stream, each stream a compressed sample.
BankLayout compressed_bank(const std::vector<Bytes>& streams, std::uint32_t rate);

// Hostile banks of few bytes that ask for a great deal of memory.
//
// A mono Ogg Vorbis stream at `rate` Hz of long silent packets that decodes to at least
// `frames` frames (whole packets of half the long block) while its last page states
// `declared` frames.
Bytes vorbis_understated_silence(std::uint64_t frames, std::uint32_t rate, std::int64_t declared);
// One preset of `zones` zones, each on the one instrument of `zones` zones, each on one
// 8-frame 16-bit sample: the bank's largest note counts zones x zones recipes. With
// `key_spread` (at most 32,767 zones), zone z of either list answers only key z mod 128, so a
// real note asks for about (zones / 128)^2 recipes.
BankLayout zone_product_bank(std::uint16_t zones, bool key_spread);

}  // namespace tarvik_soundfont::testkit
