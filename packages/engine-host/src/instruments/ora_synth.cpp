// Construction of the "ora" synthesiser and its voicing strategies.
#include "ora_synth.hpp"

#include <cmath>

namespace tarvik_engine_host::ora_synth {

// Every chain is built here and keeps its index for good, which lets the order, key and active
// arrays refer to chains by number.
OraPolyphonicStrategy::OraPolyphonicStrategy(double sample_rate) {
  chains_.reserve(kPolyChains);
  for (std::size_t i = 0; i < kPolyChains; ++i) {
    chains_.emplace_back(sample_rate);
  }
}

OraMonophonicStrategy::OraMonophonicStrategy(double sample_rate) : chain_(sample_rate) {}

// The smoothing coefficient has a 10 ms time constant: about 0.9979 at 48000 Hz. An unusable rate
// gives 0, which makes the gain jump straight to its target. Starting at the default volume avoids
// a fade-in from zero.
OraSynth::OraSynth(std::size_t block_length, const OraSnapshot& defaults, double sample_rate)
    : rate_(sample_rate),
      smoothing_(std::isfinite(sample_rate) && sample_rate > 0.0 ? std::exp(-1.0 / (sample_rate * 0.01))
                                                                 : 0.0),
      poly_(sample_rate),
      mono_(sample_rate),
      scratch_(block_length == 0 ? 1 : block_length),
      master_gain_(defaults.values[slot::kMasterVolume]),
      polyphonic_(defaults.values[slot::kVoicingMode] == 0.0F) {}

}  // namespace tarvik_engine_host::ora_synth
