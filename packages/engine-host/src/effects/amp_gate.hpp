// The neural amp stage's noise gate: an envelope follower with a decaying peak, and a gain
// that opens fast and closes slowly towards 1 or 0 as the envelope crosses the threshold.
#pragma once

#include <cstddef>
#include <span>

namespace tarvik_engine_host::amp_gate {

// Part of an amp stage's settings, designed on the connection thread for one device rate
// fs: envelope_decay and close_coeff exp(-1 / (0.05 fs)), open_coeff exp(-1 / (0.0005 fs)).
struct GateParams {
  double threshold = 0.0;  // linear gain
  double envelope_decay = 0.0;
  double open_coeff = 0.0;
  double close_coeff = 0.0;
  bool enabled = false;
};

// Kept from block to block inside the amp stage's state.
struct GateState {
  double envelope = 0.0;
  double gain = 0.0;
  bool has_gain = false;    // `gain` is meaningful
  bool start_open = false;  // without a gain, the next enabled block starts at 1, not 0

  // Audio thread: gates `frames` samples of `mono` in place (limited to mono.size()). A
  // disabled gate passes the samples unchanged but keeps following the envelope, so that
  // the gate starts open once it is enabled again. A sample that is not finite is read
  // as 0.
  static void process_block(GateState& state, const GateParams& params, std::span<float> mono,
                            std::size_t frames) noexcept;
};

}  // namespace tarvik_engine_host::amp_gate
