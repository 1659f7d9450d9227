// Construction of the "ora" voice core.
#include "ora_voice.hpp"

namespace tarvik_engine_host::ora_voice {

// Both vectors and length_ take the same size here, and OraVoice::process relies on that when it
// slices spans.
OraVoiceScratch::OraVoiceScratch(std::size_t block_length) : length_(block_length) {
  for (auto& b : buffers_) {
    b.assign(block_length, 0.0F);
  }
}

// Listed one by one because OraVoice has no default constructor; the entries must match kVoices.
OraUnisonChain::OraUnisonChain(double sample_rate)
    : voices_{OraVoice(sample_rate), OraVoice(sample_rate), OraVoice(sample_rate), OraVoice(sample_rate),
              OraVoice(sample_rate), OraVoice(sample_rate), OraVoice(sample_rate)} {}

}  // namespace tarvik_engine_host::ora_voice
