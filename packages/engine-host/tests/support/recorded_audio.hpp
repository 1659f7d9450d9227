// What the JACK recorder of the host tests (jack_recorder.py) and the peers' offline renders
// write: float32 stereo frames, left then right. Comparisons over frame ranges.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace tarvik_test::recorded_audio {

// The file's floats (empty when it cannot be read).
inline std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<float> out(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
  return out;
}

// The largest difference of `a`'s stereo frames [a_from, a_from + n) from `b`'s frames
// [b_from, b_from + n); infinity when either is too short.
inline float largest_difference(const std::vector<float>& a, std::size_t a_from, const std::vector<float>& b,
                                std::size_t b_from, std::size_t n) {
  if (2 * (a_from + n) > a.size() || 2 * (b_from + n) > b.size()) return INFINITY;
  float largest = 0.0F;
  for (std::size_t i = 0; i < 2 * n; ++i) largest = std::max(largest, std::fabs(a[2 * a_from + i] - b[2 * b_from + i]));
  return largest;
}

// The largest magnitude over stereo frames [from, to).
inline float peak(const std::vector<float>& a, std::size_t from, std::size_t to) {
  float top = 0.0F;
  for (std::size_t i = 2 * from; i < 2 * to && i < a.size(); ++i) top = std::max(top, std::fabs(a[i]));
  return top;
}

}  // namespace tarvik_test::recorded_audio
