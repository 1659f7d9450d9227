// What the engine benchmarks share: seeded noise, the standard A1 model from the shared
// fixtures, decaying-noise cabinets, and resident sources for derivation benchmarks.
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_bench {

// `n` uniform values in [-scale, scale] from seed `seed`.
inline std::vector<float> noise(std::size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

#ifdef TARVIK_NAM_FIXTURES
// The standard A1 WaveNet's file (wavenet_a1_standard.nam, no "sample_rate": 48 kHz).
inline std::string standard_model_bytes() {
  std::ifstream in(std::filesystem::path(TARVIK_NAM_FIXTURES) / "wavenet_a1_standard.nam",
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
#endif

// A decaying noise response of `taps` taps, as a cabinet's tail decays.
inline std::vector<float> cabinet_plane(std::size_t taps, unsigned seed) {
  std::vector<float> h = noise(taps, seed, 1.0F);
  for (std::size_t i = 0; i < taps; ++i) h[i] *= std::exp(-static_cast<float>(i) / 4000.0F);
  return h;
}

// A stereo cabinet: planes from seeds `seed` and `seed + 1`.
inline std::vector<std::vector<float>> cabinet_planes(std::size_t taps, unsigned seed) {
  return {cabinet_plane(taps, seed), cabinet_plane(taps, seed + 1)};
}

}  // namespace tarvik_bench
