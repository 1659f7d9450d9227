// Test helpers for the stock effects: the table of device rates x segment splits the
// effects are checked over, a runner that feeds interleaved stereo through a block
// function in uneven segments, and a Python oracle runner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/media_files.hpp"

namespace tarvik_test::effect_blocks {

inline constexpr std::uint32_t kRates[] = {44100, 48000, 96000};

// `frames` samples of uniform noise in [-amplitude, amplitude) from a linear congruential
// generator seeded with `seed` (the same on every platform).
inline std::vector<float> noise(std::size_t frames, std::uint32_t seed, float amplitude = 0.5F) {
  std::vector<float> out(frames);
  std::uint32_t x = seed;
  for (float& v : out) {
    x = x * 1664525U + 1013904223U;
    v = amplitude * (static_cast<float>(x >> 8) / 8388608.0F - 1.0F);
  }
  return out;
}

// Segment lengths in frames, repeated until the signal ends (at most 128 frames each, as
// the bus runner chunks them).
struct Split {
  const char* name;
  std::vector<std::size_t> frames;
};

inline const std::vector<Split>& splits() {
  static const std::vector<Split> table{
      {"whole128", {128}},
      {"uneven", {1, 127, 37, 128, 2, 90, 64}},
      {"odd7", {7}},
  };
  return table;
}

struct Case {
  std::uint32_t rate;
  std::size_t split;
};

inline std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const std::uint32_t r : kRates) {
    for (std::size_t s = 0; s < splits().size(); ++s) {
      out.push_back({r, s});
    }
  }
  return out;
}

inline std::string case_name(const Case& c) { return std::to_string(c.rate) + "_" + splits()[c.split].name; }

// GoogleTest prints a case by its name.
inline void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

// Calls fn(segment span, segment sample count) over `interleaved` stereo in the split's
// segments.
template <class Fn>
void in_segments(std::span<float> interleaved, const Split& split, Fn&& fn) {
  const std::size_t frames = interleaved.size() / 2;
  std::size_t at = 0;
  std::size_t k = 0;
  while (at < frames) {
    const std::size_t n = std::min(split.frames[k % split.frames.size()], frames - at);
    fn(interleaved.subspan(2 * at, 2 * n), 2 * n);
    at += n;
    ++k;
  }
}

// Runs `script` with /usr/bin/python3 in `dir` (files exchanged there).
inline void run_python(const std::filesystem::path& dir, const std::string& script) {
  {
    std::ofstream out(dir / "oracle.py");
    out << script;
  }
  tarvik_engine_host::media_test::run(dir, "/usr/bin/python3 oracle.py");
}

inline void write_f64(const std::filesystem::path& path, const std::vector<double>& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
}

inline std::vector<double> read_f64(const std::filesystem::path& path) {
  const auto bytes = tarvik_engine_host::media_test::read_file(path);
  std::vector<double> out(bytes.size() / sizeof(double));
  std::copy_n(reinterpret_cast<const unsigned char*>(bytes.data()), out.size() * sizeof(double),
              reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

inline void write_f32(const std::filesystem::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
}

}  // namespace tarvik_test::effect_blocks
