// Arbitrary bytes through the instrument bank's preparation, unpinned (the built-in
// manifest parsed, then the bank parsed and every sample decoded): every input becomes a
// prepared bank or a refusal line, never a crash. Seeds: small banks written by the
// SoundFont library's seed tool at test time.
#include <cstddef>
#include <cstdint>
#include <span>

#include "instrument_bank.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto prepared = tarvik_engine_host::instrument_bank::prepare_bytes(std::span(data, size), "fuzz", false);
  if (!prepared && prepared.error().message().empty()) __builtin_trap();
  if (prepared && (!prepared->bank || prepared->label != "fuzz")) __builtin_trap();
  return 0;
}
