/*
 * Measures planar audio against the decoded-PCM limit, words the refusal, and copies windows out
 * of a source.
 */
#include "source_pcm.hpp"

#include <algorithm>

namespace tarvik_engine_host::source_pcm {

bool exceeds_limit(std::uint64_t frames, std::uint64_t channels) noexcept {
  std::uint64_t samples = 0;
  // A wrapped product could look small: 2^63 frames x 2 channels wraps to 0, so overflow counts as
  // exceeding. The limit itself is allowed: 33,554,432 frames x 2 channels passes.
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

std::vector<std::vector<float>> copy_window(const source_window::ResidentSource& source,
                                            std::uint64_t start, std::uint64_t count) {
  std::vector<std::vector<float>> out;
  out.reserve(source.channel_count());
  for (std::size_t c = 0; c < source.channel_count(); ++c) {
    // Zero-filling first gives each plane exactly `count` samples; the copy then overwrites what
    // the source has. With 100 samples, start 90 and count 20, ten are copied and ten stay 0.
    std::vector<float> samples(static_cast<std::size_t>(count), 0.0f);
    const auto present = source.window(c, start, count);
    std::copy(present.begin(), present.end(), samples.begin());
    out.push_back(std::move(samples));
  }
  return out;
}

}  // namespace tarvik_engine_host::source_pcm
