/*
 * Computes a node's stage matrix and merges the partial distributions that a route walk builds up.
 * Entries are kept unique by key, so parallel paths to one place add up in a single matrix.
 */
#include "mix_routes.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvik_engine_host::mix_routes {

MixMatrix stage_matrix(double gain, double pan, bool mono) noexcept {
  // NaN is replaced first because std::clamp would let it through.
  const double p = std::isnan(pan) ? 0.0 : std::clamp(pan, -1.0, 1.0);
  const float g = static_cast<float>(gain);
  constexpr double pi = std::numbers::pi;
  if (mono) {
    const double theta = (p + 1.0) * pi / 4.0;
    // Centre pan at gain 1 gives about 0.707 on each side.
    return {static_cast<float>(std::cos(theta)) * g, 0.0f, static_cast<float>(std::sin(theta)) * g, 0.0f};
  }
  if (p > 0.0) {
    const double theta = p * pi / 2.0;
    // At pan 0.5 and gain 1 the left keeps about 0.707 of channel 0, and the right gets the whole
    // of channel 1 plus about 0.707 of channel 0.
    return {static_cast<float>(std::cos(theta)) * g, 0.0f, static_cast<float>(std::sin(theta)) * g, g};
  }
  const double theta = (p + 1.0) * pi / 2.0;
  return {g, static_cast<float>(std::cos(theta)) * g, 0.0f, static_cast<float>(std::sin(theta)) * g};
}

void Partial::add_input(std::size_t bus, bool mono, const MixMatrix& matrix) {
  for (Input& in : inputs) {
    if (in.bus == bus && in.mono == mono) {
      in.matrix = mix_matrix::add(in.matrix, matrix);
      return;
    }
  }
  inputs.push_back({bus, mono, matrix});
}

void Partial::add_edge(std::size_t from, std::size_t to, const MixMatrix& matrix) {
  for (Edge& e : send_edges) {
    if (e.from == from && e.to == to) {
      e.matrix = mix_matrix::add(e.matrix, matrix);
      return;
    }
  }
  send_edges.push_back({from, to, matrix});
}

// `w` leads from the parent's input to the child's input. The child's master matrix is not merged
// here, so the caller adds it separately. The child must be another object, since appending while
// looping over the same vectors would invalidate the loop.
void Partial::absorb(const Partial& child, const MixMatrix& w) {
  for (const Input& in : child.inputs) {
    add_input(in.bus, in.mono, mix_matrix::multiply(in.matrix, w));
  }
  for (const Tap& tap : child.bus_taps) {
    const MixMatrix m = mix_matrix::multiply(tap.matrix, w);
    auto it = std::find_if(bus_taps.begin(), bus_taps.end(), [&](const Tap& t) { return t.bus == tap.bus; });
    if (it != bus_taps.end()) {
      it->matrix = mix_matrix::add(it->matrix, m);
    } else {
      bus_taps.push_back({tap.bus, m});
    }
  }
  for (const Edge& e : child.send_edges) {
    add_edge(e.from, e.to, mix_matrix::multiply(e.matrix, w));
  }
  master_carried = master_carried || child.master_carried;
}

}  // namespace tarvik_engine_host::mix_routes
