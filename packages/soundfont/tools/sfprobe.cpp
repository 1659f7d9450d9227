// sfprobe: looks into a SoundFont 2 or 3 bank with the engine's own parser and decoder.
//   sfprobe parse FILE                       counts of the parsed model
//   sfprobe decode FILE                      artifacts and decoded frames of the whole set
//   sfprobe digest FILE INDEX                SHA-256 and frames of one sample's plane
//   sfprobe dump FILE INDEX OUT              one sample's plane as little-endian f32 bytes
//   sfprobe select FILE GM PROGRAM MSB LSB [MODE]   preset index and name (mode 2 by default)
//   sfprobe resolve FILE PRESET_INDEX KEY VELOCITY RATE   recipe count and sample names
// A refused bank prints its error's debug form on standard error and exits 1; a wrong
// command line exits 2.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "note_on.hpp"
#include "patch.hpp"
#include "pcm.hpp"
#include "sf3.hpp"

namespace {

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;
namespace patch = tarvik_soundfont::patch;

int usage() {
  std::cerr << "usage: sfprobe parse|decode FILE | digest FILE INDEX | dump FILE INDEX OUT | "
               "select FILE GM PROGRAM MSB LSB [MODE] | resolve FILE PRESET_INDEX KEY VELOCITY RATE\n";
  return 2;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::cerr << "sfprobe: cannot read " << path << "\n";
    return false;
  }
  out.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(in);
}

bool number(const char* text, unsigned long& out) {
  const std::string_view s(text);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return usage();
  }
  const std::string command = argv[1];
  std::vector<std::uint8_t> bytes;
  if (!read_file(argv[2], bytes)) {
    return 1;
  }
  auto bank = sf3::parse(bytes);
  if (!bank) {
    std::cerr << bank.error().message() << "\n";
    return 1;
  }
  if (command == "parse" && argc == 3) {
    std::size_t compressed = 0;
    for (const auto& s : bank->samples) {
      compressed += s.compressed ? 1 : 0;
    }
    std::cout << "presets=" << bank->presets.size() << " instruments=" << bank->instruments.size()
              << " samples=" << bank->samples.size() << " preset_zones=" << bank->preset_zones.size()
              << " instrument_zones=" << bank->instrument_zones.size()
              << " xg_bank=" << (bank->xg_bank ? "true" : "false") << " compressed=" << compressed << "\n";
    return 0;
  }
  if (command == "decode" && argc == 3) {
    auto set = pcm::PcmSetLoader::from_bank(*bank);
    if (!set) {
      std::cerr << set.error().message() << "\n";
      return 1;
    }
    std::uint64_t frames = 0;
    for (const auto& a : set->artifacts) {
      frames += a.frames;
    }
    std::cout << "artifacts=" << set->artifacts.size() << " frames=" << frames << "\n";
    return 0;
  }
  if ((command == "digest" && argc == 4) || (command == "dump" && argc == 5)) {
    unsigned long index = 0;
    if (!number(argv[3], index)) {
      return usage();
    }
    auto plane = pcm::decode_bank_sample(*bank, index);
    if (!plane) {
      std::cerr << plane.error().message() << "\n";
      return 1;
    }
    if (command == "digest") {
      std::cout << pcm::plane_digest(**plane) << " " << (*plane)->size() << "\n";
      return 0;
    }
    std::ofstream out(argv[4], std::ios::binary);
    out.write(reinterpret_cast<const char*>((*plane)->data()),
              static_cast<std::streamsize>((*plane)->size() * sizeof(float)));
    return out ? 0 : 1;
  }
  if (command == "select" && (argc == 7 || argc == 8)) {
    unsigned long v[5] = {0, 0, 0, 0, 2};
    for (int k = 0; k < argc - 3; ++k) {
      if (!number(argv[3 + k], v[k]) || v[k] > 255) {
        return usage();
      }
    }
    const auto list = patch::build_preset_list(*bank);
    const auto chosen = patch::select_patch(
        list,
        patch::pack_request(static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
                            static_cast<std::uint8_t>(v[2]), static_cast<std::uint8_t>(v[3])),
        static_cast<std::uint8_t>(v[4]));
    if (!chosen) {
      std::cout << "none\n";
    } else {
      std::cout << list[*chosen].preset_index << " " << list[*chosen].name << "\n";
    }
    return 0;
  }
  if (command == "resolve" && argc == 7) {
    unsigned long v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      if (!number(argv[3 + k], v[k]) || (k == 1 && v[k] > 255) || (k == 2 && v[k] > 255) ||
          v[k] > 0xFFFFFFFFUL) {
        return usage();
      }
    }
    auto recipes = tarvik_soundfont::note_on::resolve_note_recipes(
        *bank, v[0], static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2]),
        static_cast<std::uint32_t>(v[3]));
    if (!recipes) {
      std::cerr << tarvik_soundfont::resolver::name(recipes.error()) << "\n";
      return 1;
    }
    std::cout << recipes->size() << ":";
    for (std::size_t i = 0; i < recipes->size(); ++i) {
      std::cout << (i == 0 ? " " : ", ") << (*recipes)[i].sample_name;
    }
    std::cout << "\n";
    return 0;
  }
  return usage();
}
