// Construction of an instrument instance (connection thread).
#include "instrument.hpp"

#include <algorithm>

namespace tarvik_engine_host::instrument {

InstrumentState::InstrumentState() : left_(block_, 0.0F), right_(block_, 0.0F) {}

InstrumentState InstrumentState::create(tarvik_soundfont::synth::Synth synth, std::uint32_t sample_rate) {
  InstrumentState state;
  // A synthesiser reporting a block size of 0 still gets planes of one frame, so a refill always
  // yields something to read.
  state.block_ = std::max<std::size_t>(synth.block_size, 1);
  state.left_.assign(state.block_, 0.0F);
  state.right_.assign(state.block_, 0.0F);
  // A read position equal to the block size means nothing is buffered: the first render call makes
  // a new block.
  state.read_ = state.block_;
  state.synth_ = std::make_unique<tarvik_soundfont::synth::Synth>(std::move(synth));
  state.ora_ = ora_lane::OraLane::create(ora_lane::kBlockLength, static_cast<double>(sample_rate));
  return state;
}

}  // namespace tarvik_engine_host::instrument
