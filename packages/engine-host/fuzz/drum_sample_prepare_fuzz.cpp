// Hostile drum sample bytes through one file's preparation: every input becomes a
// prepared sample within the decode cap or a refusal with a message, never a crash.
//
// The first input byte picks the file name hint (".flac", ".wav", ".mp3") and the kit's
// output rate; the rest is the file. Seed corpus (fuzz/corpus/drum_sample_prepare_fuzz):
// short FLAC, WAV and MP3 sines made with sox and lame, each behind one selector byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "drum_kit_prepare.hpp"

namespace {

class OneFile final : public tarvik_engine_host::drum_kit_prepare::DrumSampleSource {
 public:
  explicit OneFile(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::span<const std::uint8_t>> sample_bytes(std::string_view, std::string_view) const override {
    return bytes_;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvik_engine_host::drum_kit_prepare;
  if (size == 0) return 0;
  static constexpr std::string_view hints[] = {"f.flac", "f.wav", "f.mp3"};
  static constexpr std::uint32_t rates[] = {48'000, 44'100, 96'000, 22'050};
  const std::string_view hint = hints[data[0] % std::size(hints)];
  const std::uint32_t rate = rates[(data[0] / std::size(hints)) % std::size(rates)];
  const OneFile source(std::span<const std::uint8_t>(data + 1, size - 1));

  std::uint64_t total = 0;
  auto result = sample::prepare_sample("k", rate, source, hint, total);
  if (result) {
    const auto& planes = (*result)->planes;
    if (planes.empty() || planes.size() > 2) __builtin_trap();
    for (const auto& plane : planes) {
      if (!plane || plane->size() != planes[0]->size()) __builtin_trap();
    }
    if (total != planes[0]->size() * planes.size() || total > kMaxKitSamples) __builtin_trap();
  } else if (result.error().text().empty() || result.error().sample != hint) {
    __builtin_trap();
  }
  return 0;
}
