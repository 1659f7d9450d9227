// Fuzzes sample decoding: small banks (SoundFont 3 streams and 16-bit samples) with mutated
// Ogg bytes. Every input ends in a decoded set or an error; a set's planes stay inside
// [-1, 32767/32768] and match their records, and decoding on several threads gives the
// sequential result.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "pcm.hpp"
#include "sf3.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace pcm = tarvik_soundfont::pcm;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bank = sf3::parse(std::span<const std::uint8_t>(data, size));
  if (!bank) {
    return 0;
  }
  // A small frame budget keeps hostile inputs inside the fuzzer's memory limit; the
  // product's budget is 4 GiB of floats.
  const pcm::DecodeOptions sequential{1, 1U << 24};
  auto set = pcm::PcmSetLoader::from_bank(*bank, sequential);
  auto parallel = pcm::PcmSetLoader::from_bank(*bank, pcm::DecodeOptions{3, 1U << 24});
  check(set.has_value() == parallel.has_value(), "pool changes the outcome");
  if (!set) {
    check(set.error() == parallel.error(), "pool changes the error");
    return 0;
  }
  check(set->artifacts.size() == parallel->artifacts.size(), "pool changes the set");
  for (std::size_t i = 0; i < set->artifacts.size(); ++i) {
    const auto& a = set->artifacts[i];
    check(a.digest == parallel->artifacts[i].digest, "pool changes a digest");
    check(a.frames == a.plane->size(), "frames");
    for (float v : *a.plane) {
      check(v >= -1.0F && v <= 32767.0F / 32768.0F, "sample outside range");
    }
  }
  return 0;
}
