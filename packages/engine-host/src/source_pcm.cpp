/*
 * Tests a source's decoded size against the PCM sample limit, words the refusal, and measures or
 * copies planes that may be null or of unequal length.
 */
#include "source_pcm.hpp"

#include <algorithm>

namespace tarvik_engine_host::source_pcm {

bool exceeds_limit(std::uint64_t frames, std::uint64_t channels) noexcept {
  std::uint64_t samples = 0;
  // A product that overflows 64 bits counts as over the limit, so a wrapped, small result cannot
  // pass. Exactly the limit is accepted.
  return __builtin_mul_overflow(frames, channels, &samples) || samples > decoded_pcm_limit;
}

std::string limit_message(std::string_view what, std::string_view advice, std::uint64_t frames,
                          std::uint64_t channels) {
  std::string out(what);
  out += " exceeds the native engine's current decoded-PCM limit of ";
  out += std::to_string(decoded_pcm_limit);
  out += " samples (roughly 11 min 39 sec at 48 kHz stereo); ";
  out += advice;
  out += ". Requested footprint: ";
  out += std::to_string(frames);
  out += " frames x ";
  out += std::to_string(channels);
  out += " channels";
  return out;
}

std::uint64_t longest_plane(const std::vector<Plane>& planes) noexcept {
  std::uint64_t frames = 0;
  for (const auto& p : planes) frames = std::max<std::uint64_t>(frames, p ? p->size() : 0);
  return frames;
}

std::vector<std::vector<float>> copy_window(const SourcePlanes& source, std::uint64_t start,
                                            std::uint64_t count) {
  std::vector<std::vector<float>> out;
  out.reserve(source.channels.size());
  for (const auto& plane : source.channels) {
    // Zero-filled at full length first, so that frames the plane lacks become silence: start 8 and
    // count 5 on a 10-sample plane copy 2 samples and leave 3 zeros.
    std::vector<float> samples(static_cast<std::size_t>(count), 0.0f);
    const std::uint64_t length = plane ? plane->size() : 0;
    // Keeps length - start from wrapping below zero; a null plane has length 0 and stays silent.
    if (start < length) {
      const std::uint64_t n = std::min(count, length - start);
      std::copy_n(plane->begin() + static_cast<std::ptrdiff_t>(start), static_cast<std::size_t>(n),
                  samples.begin());
    }
    out.push_back(std::move(samples));
  }
  return out;
}

}  // namespace tarvik_engine_host::source_pcm
