// sfprobe: looks into a SoundFont 2 or 3 bank with the engine's own parser and decoder.
//   sfprobe parse FILE                       counts of the parsed model
//   sfprobe decode FILE                      artifacts and decoded frames of the whole set
//   sfprobe digest FILE INDEX                SHA-256 and frames of one sample's plane
//   sfprobe dump FILE INDEX OUT              one sample's plane as little-endian f32 bytes
//   sfprobe select FILE GM PROGRAM MSB LSB [MODE]   preset index and name (mode 2 by default)
//   sfprobe resolve FILE PRESET_INDEX KEY VELOCITY RATE   recipe count and sample names
//   sfprobe voice FILE PRESET_INDEX KEY VEL [--ms T] [--rate R]   one voice per recipe, rendered
//                                            in 128-frame chunks: interleaved stereo f32 on stdout
//   sfprobe play FILE CHANNEL PROGRAM KEY VEL [--ms T] [--rate R]   planner, events and
//                                            synthesiser in 128-frame blocks for one note held
//                                            for half of T: voices_max, first_nonzero_frame,
//                                            f0_hz and rms of the held part, voices_end
// A refused bank prints its error's debug form on standard error and exits 1; a wrong
// command line exits 2.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <algorithm>
#include <cmath>
#include <memory>

#include "note_on.hpp"
#include "prepare.hpp"
#include "synth.hpp"
#include "patch.hpp"
#include "pcm.hpp"
#include "sf3.hpp"

namespace {

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;
namespace patch = tarvik_soundfont::patch;

// Returns the exit code as well as printing, so a caller can refuse a command line with a plain
// return usage().
int usage() {
  std::cerr << "usage: sfprobe parse|decode FILE | digest FILE INDEX | dump FILE INDEX OUT | "
               "select FILE GM PROGRAM MSB LSB [MODE] | resolve FILE PRESET_INDEX KEY VELOCITY RATE | "
               "voice FILE PRESET_INDEX KEY VEL [--ms T] [--rate R] | "
               "play FILE CHANNEL PROGRAM KEY VEL [--ms T] [--rate R]\n";
  return 2;
}

// Opens at the end so that tellg gives the byte count, then rewinds. An empty file yields an empty
// vector and true, leaving the verdict to the parser.
bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::cerr << "sfprobe: cannot read " << path << "\n";
    return false;
  }
  out.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // A read that comes up short sets the fail bit, so a partly filled buffer is reported as false.
  return static_cast<bool>(in);
}

// The whole text must be one decimal number: an empty string, "12x", "-1" and a value too large
// for unsigned long all give false. Callers must not use out after false, since "12x" still stores
// 12 in it.
bool number(const char* text, unsigned long& out) {
  const std::string_view s(text);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads "--ms T" and "--rate R" after the positional arguments.
bool options(int argc, char** argv, int first, unsigned long& ms, unsigned long& rate) {
  // Walks name and value pairs, so a name without a value is refused. ms and rate keep the
  // caller's defaults when not named, and a repeated option overrides the earlier one.
  for (int i = first; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    unsigned long v = 0;
    if (!number(argv[i + 1], v)) return false;
    // A known name with a value out of range falls through to the same refusal as an unknown name.
    if (name == "--ms" && v <= 600000) {
      ms = v;
    } else if (name == "--rate" && v >= 1000 && v <= 384000) {
      rate = v;
    } else {
      return false;
    }
  }
  return true;
}

// Fundamental by normalised autocorrelation over up to 16,384 frames from 0.2 s on: the
// shortest lag (30 Hz .. 4 kHz) within 10 % of the best, refined by a parabola; 0 when silent.
double fundamental(const std::vector<float>& x, double rate) {
  const std::size_t from = static_cast<std::size_t>(0.2 * rate);
  const std::size_t lo = static_cast<std::size_t>(rate / 4000.0);
  const std::size_t hi = static_cast<std::size_t>(rate / 30.0);
  // Ensures that the subtraction below cannot wrap and that the window holds at least hi + 15
  // frames, more than one period of the lowest pitch. At 48000 Hz, from is 9600 and hi is 1600, so
  // fewer than 12816 samples give 0 even when the sound is loud.
  if (x.size() < from + 2 * hi + 16) return 0.0;
  const std::size_t n = std::min<std::size_t>(16384, x.size() - from - hi - 1);
  // One slot beyond hi, because the peak test at lag hi also reads its right neighbour.
  std::vector<double> r(hi + 2, 0.0);
  for (std::size_t lag = lo; lag <= hi + 1; ++lag) {
    double num = 0.0, e0 = 0.0, e1 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = x[from + i], b = x[from + i + lag];
      num += a * b;
      e0 += a * a;
      e1 += b * b;
    }
    // Dividing by the energy of both windows keeps the value within -1 to 1, so a decaying note is
    // not marked down at long lags. A silent window gets 0 instead of a division by zero.
    r[lag] = (e0 > 0.0 && e1 > 0.0) ? num / std::sqrt(e0 * e1) : 0.0;
  }
  double best = 0.0;
  for (std::size_t lag = lo + 1; lag <= hi; ++lag) best = std::max(best, r[lag]);
  if (best <= 0.0) return 0.0;
  for (std::size_t lag = lo + 1; lag <= hi; ++lag) {
    // A periodic sound also matches itself at two or three periods, sometimes slightly better.
    // Taking the first local peak near the best avoids answering an octave too low: 100 Hz at
    // 48000 Hz peaks at lags 480, 960 and 1440, and 480 is taken.
    if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      const double d = r[lag - 1] - 2.0 * r[lag] + r[lag + 1];
      // The shift moves the peak by at most half a lag. With 0.90, 1.00 and 0.96 around lag 109, d
      // is -0.14 and shift about 0.214, so 48000 / 109.214 gives about 439.5 Hz. Three equal
      // values make d zero and leave the lag as it is.
      const double shift = d != 0.0 ? 0.5 * (r[lag - 1] - r[lag + 1]) / d : 0.0;
      return rate / (static_cast<double>(lag) + shift);
    }
  }
  // Reached when no lag in range is a local peak, for instance when the correlation is still
  // climbing at the edge of the band.
  return 0.0;
}

}  // namespace

// The bank is read and parsed before the command name is looked at, so an unreadable or refused
// bank exits 1 even if the command is also misspelt. Each command checks its own argument count,
// and a mismatch falls through to the usage text at the end.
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
    // The result wraps a pointer to the samples, hence the double dereference below: one for the
    // result, one for the plane.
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
    // Raw samples without a header, so the file length divided by sizeof(float) is the frame
    // count.
    out.write(reinterpret_cast<const char*>((*plane)->data()),
              static_cast<std::streamsize>((*plane)->size() * sizeof(float)));
    return out ? 0 : 1;
  }
  if (command == "select" && (argc == 7 || argc == 8)) {
    unsigned long v[5] = {0, 0, 0, 0, 2};
    // Reads four values, or five when MODE is given; otherwise v[4] keeps its preset 2.
    for (int k = 0; k < argc - 3; ++k) {
      // The limit matters because the values are narrowed to eight bits below, where 256 would
      // turn into 0.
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
    // Finding no preset is a valid answer and exits 0. The chosen value is a position in the list,
    // so the bank's own preset index has to be looked up through the entry.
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
      // Key and velocity must fit the eight-bit casts below, and the rate its 32-bit cast.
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
  if ((command == "voice" && argc >= 6) || (command == "play" && argc >= 7)) {
    const int positional = command == "voice" ? 3 : 4;
    unsigned long v[4] = {0, 0, 0, 0};
    // Options start right after the positional values, at argv[6] for voice and argv[7] for play.
    for (int k = 0; k < positional; ++k) {
      if (!number(argv[3 + k], v[k]) || (k > 0 && v[k] > 255) || v[k] > 0xFFFFFFUL) return usage();
    }
    unsigned long ms = 1000;
    unsigned long rate = 48000;
    if (!options(argc, argv, 3 + positional, ms, rate)) return usage();
    // Moves the model out of bank, so everything from here on must go through shared. Both
    // branches below return, so no later code touches the emptied bank.
    auto shared = std::make_shared<const sf3::SoundFont>(std::move(*bank));
    auto set = pcm::PcmSetLoader::from_bank(*shared);
    if (!set) {
      std::cerr << set.error().message() << "\n";
      return 1;
    }
    const auto r32 = static_cast<std::uint32_t>(rate);
    // Multiplying before dividing keeps the fraction: 15 ms at 44100 Hz gives 661 frames.
    const std::size_t frames = static_cast<std::size_t>(ms) * rate / 1000;
    namespace prep = tarvik_soundfont::prepare;
    if (command == "voice") {
      auto recipes = tarvik_soundfont::note_on::resolve_note_recipes(
          *shared, v[0], static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2]), r32);
      if (!recipes) {
        std::cerr << tarvik_soundfont::resolver::name(recipes.error()) << "\n";
        return 1;
      }
      auto synth = prep::mount_synth(shared, std::move(*set), r32, 128, recipes->size());
      synth.note_on_prepared(0, static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2]), *recipes);
      std::vector<float> l(128), r(128), out(256);
      // The last chunk may be shorter, so the output holds exactly the requested frames: 44100 of
      // them make 344 full chunks and one of 68. No note-off is sent, so the note stays held
      // throughout.
      for (std::size_t done = 0; done < frames; done += 128) {
        const std::size_t n = std::min<std::size_t>(128, frames - done);
        synth.render_block(std::span(l).first(n), std::span(r).first(n));
        for (std::size_t i = 0; i < n; ++i) {
          out[2 * i] = l[i];
          out[2 * i + 1] = r[i];
        }
        std::cout.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(2 * n * sizeof(float)));
      }
      return std::cout ? 0 : 1;
    }
    const auto channel = static_cast<std::uint8_t>(v[0]);
    // The planner must be built first, because the next line moves the decoded set into the
    // synthesiser.
    auto planner = prep::NotePlanner::new_planner(shared, *set, r32);
    auto synth = prep::mount_synth(shared, std::move(*set), r32, 128, 64);
    // The planner has to know the channel's program before resolve_note, which is given just
    // channel, key and velocity.
    if (auto changed = planner.patch_change(channel, static_cast<std::uint8_t>(v[1]), 0, 0); !changed) {
      std::cerr << changed.error().text() << "\n";
      return 1;
    }
    auto recipes = planner.resolve_note(channel, static_cast<std::uint8_t>(v[2]), static_cast<std::uint8_t>(v[3]));
    if (!recipes) {
      std::cerr << recipes.error().text() << "\n";
      return 1;
    }
    synth.program_change(channel, static_cast<std::uint8_t>(v[1]));
    synth.note_on_prepared(channel, static_cast<std::uint8_t>(v[2]), static_cast<std::uint8_t>(v[3]), *recipes);
    std::vector<float> l(128), r(128), held;
    // Counted before the first block too, so voices that end within that block still show in the
    // maximum.
    std::size_t voices_max = synth.active_voices();
    // Stays -1, and is printed so, when every rendered sample is zero.
    long first = -1;
    double sum = 0.0;
    const std::size_t hold = frames / 2;
    for (std::size_t done = 0; done < frames; done += 128) {
      // The 128-frame window contains at most one block start, so the note-off is not repeated.
      // For 48000 frames, hold is 24000 and the event goes out at frame 24064, the first block
      // start from there on.
      if (done >= hold && done < hold + 128) synth.note_off(channel, static_cast<std::uint8_t>(v[2]));
      synth.render_block(l, r);
      voices_max = std::max(voices_max, synth.active_voices());
      for (std::size_t i = 0; i < 128; ++i) {
        if (first < 0 && (l[i] != 0.0F || r[i] != 0.0F)) first = static_cast<long>(done + i);
        // Pitch and rms are measured on the left channel alone, and the block that straddles hold
        // is cut at that exact frame.
        if (done + i < hold) {
          held.push_back(l[i]);
          sum += static_cast<double>(l[i]) * l[i];
        }
      }
    }
    // At 48000 Hz the pitch needs T of at least 534 ms, since half of it must supply 12816 held
    // frames; below that f0_hz prints 0. voices_end above zero means voices were still active
    // after the last block.
    std::cout << "voices_max=" << voices_max << " first_nonzero_frame=" << first
              << " f0_hz=" << fundamental(held, static_cast<double>(rate))
              << " rms=" << (held.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(held.size())))
              << " voices_end=" << synth.active_voices() << "\n";
    return 0;
  }
  return usage();
}
