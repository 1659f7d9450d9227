/*
 * Produces reference audio from external programs and measures rendered samples, so that a test
 * can hold a render against an independent result. The drum reference decodes the kit's files with
 * `flac` and mixes them into a silent buffer at fixed frames. The pitch reference writes a
 * one-note MIDI file, has FluidSynth render it to raw floats and runs the left channel through the
 * autocorrelation that callers can also apply to their own render. No state is kept between calls,
 * and a missing decode or render is reported as a gtest failure.
 */
#include "support/instrument_oracles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "support/temp_dir.hpp"

namespace tarvik_test::instrument_oracles {

namespace {

// Writes a one-note standard MIDI file (480 ticks per quarter, 120 bpm by default).
void write_midi(const std::string& path, std::uint8_t key, std::uint8_t velocity, std::uint32_t on,
                std::uint32_t length) {
  // Delta times are stored seven bits to a byte, highest group first, with the top bit set on each
  // byte but the last. The groups are collected lowest first and then copied in reverse: 480 gives
  // 0x60, then 0x83, and is written as 83 60.
  auto vlq = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(v & 0x7F)};
    while ((v >>= 7) != 0) bytes.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
  };
  std::vector<std::uint8_t> track;
  vlq(track, 0);
  track.insert(track.end(), {0xC0, 0x00});
  vlq(track, on);
  track.insert(track.end(), {0x90, key, velocity});
  vlq(track, length);
  track.insert(track.end(), {0x80, key, 0x40});
  vlq(track, 0);
  track.insert(track.end(), {0xFF, 0x2F, 0x00});
  // Format 0, one track, and a division of 0x01E0 = 480 ticks. The track's byte count follows
  // big-endian, so the track has to be complete before the header can be finished.
  std::vector<std::uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
  const auto n = static_cast<std::uint32_t>(track.size());
  file.insert(file.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  file.insert(file.end(), track.begin(), track.end());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  // The file is opened at its end, so tellg() is its size; the division drops a trailing partial
  // float.
  std::vector<float> out(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
  return out;
}

}  // namespace

std::optional<std::size_t> first_sound(std::span<const float> v) {
  const auto it = std::find_if(v.begin(), v.end(), [](float s) { return s != 0.0F; });
  if (it == v.end()) return std::nullopt;
  return static_cast<std::size_t>(it - v.begin());
}

std::vector<float> flac_decode(const std::string& path) {
  const std::string command = "flac -d -s -c --force-raw-format --endian=little --sign=signed '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<float> out;
  // Each read takes one whole 16-bit sample, so -32768 becomes -1.0 and 16384 becomes 0.5. If the
  // pipe cannot be opened the result stays empty, which expected_three_hits() reports.
  std::int16_t s = 0;
  while (pipe != nullptr && std::fread(&s, sizeof s, 1, pipe) == 1) out.push_back(float(s) / 32768.0F);
  if (pipe != nullptr) pclose(pipe);
  return out;
}

std::string electric_synth_folder() { return std::string(TARVIK_DRUM_SAMPLES_PINNED) + "/electric-synth/"; }

std::vector<float> expected_three_hits(std::size_t frames) {
  const std::vector<float> kick = flac_decode(electric_synth_folder() + "36-kick.flac");
  const std::vector<float> snare = flac_decode(electric_synth_folder() + "38-snare.flac");
  EXPECT_FALSE(kick.empty());
  EXPECT_FALSE(snare.empty());
  std::vector<float> expected(frames, 0.0F);
  // Hits are summed where they overlap, and a tail running past `frames` is cut off.
  auto add = [&](const std::vector<float>& sample, std::size_t at, float gain) {
    for (std::size_t i = 0; i < sample.size() && at + i < frames; ++i) expected[at + i] += sample[i] * gain;
  };
  add(kick, 0, 1.0F);
  add(snare, 24064, 0.5F);  // tick 481 is frame 24,050, inside the block from 23,936
  add(snare, 48000, 1.0F);  // 37 plays 38
  return expected;
}

OraSine measure_ora_sine(std::span<const float> left, std::span<const float> right) {
  OraSine m;
  m.first = first_sound(left);
  std::size_t crossings = 0;
  // The window is 43,200 frames, which is the 0.9 s divided by below. A sine crosses zero twice a
  // cycle, so 220 Hz gives 396 crossings here and 440 per second. The divisor stays 0.9 even if
  // the spans end early.
  for (std::size_t i = 28864; i < 72064 && i < left.size() && i < right.size(); ++i) {
    if (left[i] != right[i]) m.channels_equal = false;
    m.peak = std::max(m.peak, std::abs(left[i]));
    if ((left[i - 1] < 0.0F) != (left[i] < 0.0F)) ++crossings;
  }
  m.crossings_per_second = double(crossings) / 0.9;
  return m;
}

double fundamental(std::span<const float> v, std::size_t from, std::size_t to) {
  auto correlation = [&](std::size_t lag) {
    double sum = 0.0;
    for (std::size_t i = from; i + lag < to; ++i) sum += double(v[i]) * double(v[i + lag]);
    return sum;
  };
  std::size_t best = 60;
  double best_value = -1e300;
  std::vector<double> values(402, 0.0);
  // One lag more is computed on either side of the 60 to 400 range, so that every candidate has
  // both neighbours for the peak test and the parabola.
  for (std::size_t lag = 59; lag <= 401; ++lag) values[lag] = correlation(lag);
  for (std::size_t lag = 60; lag <= 400; ++lag) {
    // Only a local peak qualifies, so a slope still rising at the edge of the range is not taken
    // for a period. On equal values the shorter lag stays.
    if (values[lag] > best_value && values[lag] >= values[lag - 1] && values[lag] >= values[lag + 1]) {
      best = lag;
      best_value = values[lag];
    }
  }
  const double a = values[best - 1], b = values[best], c = values[best + 1];
  // This is the offset of the parabola's vertex from the middle point. Values 8, 10, 9 give (8 -
  // 9) / (2 * (8 - 20 + 9)) = 1/6, so a best lag of 218 becomes 218.17 and the result about 220.0
  // Hz.
  const double shift = (a - c) / (2.0 * (a - 2.0 * b + c));
  return kRate / (double(best) + shift);
}

double fluidsynth_fundamental(const std::string& bank, std::uint8_t key, std::uint8_t velocity, std::uint32_t on,
                              std::uint32_t length) {
  TempDir dir;
  const std::string mid = (dir / "note.mid").string(), raw = (dir / "fluid.raw").string();
  write_midi(mid, key, velocity, on, length);
  const std::string command = "fluidsynth -ni -q -g 1 -R 0 -C 0 -r 48000 -T raw -O float -F '" + raw + "' '" +
                              bank + "' '" + mid + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::vector<float> interleaved = read_floats(raw);
  std::vector<float> left(interleaved.size() / 2);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = interleaved[2 * i];
  const auto first = first_sound(left);
  EXPECT_TRUE(first);
  // The expectations above do not stop the function, so an empty or silent render still arrives
  // here and must be caught before `first` is dereferenced. The measured span ends 24,000 frames
  // after the first sound and must lie inside the render.
  if (!first || *first + 24000 > left.size()) {
    ADD_FAILURE() << "FluidSynth rendered " << left.size() << " frames";
    return 0.0;
  }
  return fundamental(left, *first + 4800, *first + 24000);
}

}  // namespace tarvik_test::instrument_oracles
