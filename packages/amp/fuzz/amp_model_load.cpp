// Fuzz target: model file bytes through the whole loader at 48,000 and 44,100 Hz. Every
// input must give a loaded model or a refusal; a loaded one then runs a block and resets.
// An input taking more than the per-input time limit (CMake: -timeout) is a finding: the
// loader bounds the work a model asks for. Seeds: the model fixtures, and models past the
// work bounds made from them (fuzz/corpus/amp_model_load: a WaveNet of about 100,000 zero
// weights, one of about 50,000 with a receptive field of 131,071 samples, an LSTM with a
// hidden size of 200).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "amp_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::uint32_t rate : {48000u, 44100u}) {
    auto loaded = tarvik_amp::amp_core::load_amp_model(bytes, rate, 128);
    if (loaded) {
      std::array<float, 128> block{};
      block[0] = 0.5f;
      (*loaded)->process(block);
      (*loaded)->reset();
    } else {
      const auto& refusal = loaded.error();
      if (refusal.code().empty() || refusal.text().empty()) __builtin_trap();
      (void)refusal.details();
    }
  }
  return 0;
}
