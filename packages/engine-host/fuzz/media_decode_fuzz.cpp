// Hostile encoded audio through the decoder: every input either decodes within the limit
// or fails with a message, never crashes, never allocates past the limit.
//
// The first input byte picks the file name hint and the sample limit; the rest is the file.
// Seed corpus (fuzz/corpus/media_decode_fuzz): tiny WAV (u8, s16, s24, f32), FLAC and MP3
// files of synthesized sines made with sox, flac and lame, each behind one selector byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "media_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvik_engine_host::media_decode;
  if (size == 0) return 0;
  static constexpr std::optional<std::string_view> hints[] = {std::nullopt, "a.wav", "a.flac", "a.mp3",
                                                              "a.ogg", "noext"};
  static constexpr std::uint64_t limits[] = {2'097'152, 8'388'608, 4'096, 67'108'864};
  const auto hint = hints[data[0] % std::size(hints)];
  const auto limit = limits[(data[0] / std::size(hints)) % std::size(limits)];
  const std::span<const std::uint8_t> file(data + 1, size - 1);

  auto result = decode_bytes(file, hint, limit);
  if (result) {
    const std::uint64_t channels = result->planes.size();
    if (channels == 0 || result->frames == 0 || result->frames * channels > limit) __builtin_trap();
    for (const auto& plane : result->planes) {
      if (!plane || plane->size() != result->frames) __builtin_trap();
    }
  } else if (result.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
