// The route queries' result types: how a source's signal splits between the output and
// the buses that are rendered as real effect buses ("materialised"), plus the stage law
// that turns a node's gain and pan into its 2x2 matrix.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mix_matrix.hpp"

namespace tarvik_engine_host::mix_routes {

using mix_matrix::MixMatrix;

// Any thread: the stage matrix of a node with linear `gain` and `pan` (clamped to
// [-1, 1]; NaN counts as 0). Mono: constant-power law, theta = (p+1)*pi/4, giving
// (cos*g, 0, sin*g, 0). Stereo: a balance that folds the far channel into the near one:
// p > 0, theta = p*pi/2: (cos*g, 0, sin*g, g); p <= 0, theta = (p+1)*pi/2:
// (g, cos*g, 0, sin*g). Angles in double, sine and cosine rounded to float, then times
// the gain (as float) in float.
MixMatrix stage_matrix(double gain, double pan, bool mono) noexcept;

// The signal enters materialised bus `bus` through `matrix`; `mono` says the bus
// receives it as a mono signal.
struct BusInput {
  std::string bus;
  MixMatrix matrix;
  bool mono = false;
  bool operator==(const BusInput&) const = default;
};

struct BusTap {
  std::string bus;
  MixMatrix matrix;  // source to the bus's output, after the bus's own stage
  bool operator==(const BusTap&) const = default;
};

struct SendEdgeRoute {
  std::string from;
  std::string to;
  MixMatrix matrix;  // source to the send's destination input
  bool operator==(const SendEdgeRoute&) const = default;
};

struct Distribution {
  std::vector<BusInput> inputs;  // one per (bus, mono), in the order first reached
  std::vector<BusTap> bus_taps;  // buses reached before any materialised bus
  std::vector<SendEdgeRoute> send_edges;
  MixMatrix master;             // paths to the output avoiding materialised buses
  bool master_carried = false;  // the master is materialised and reached
};

// The working form of a distribution during a walk, keyed by node index.
struct Partial {
  struct Input {
    std::size_t bus;
    bool mono;
    MixMatrix matrix;
  };
  struct Tap {
    std::size_t bus;
    MixMatrix matrix;
  };
  struct Edge {
    std::size_t from;
    std::size_t to;
    MixMatrix matrix;
  };
  std::vector<Input> inputs;
  std::vector<Tap> bus_taps;
  std::vector<Edge> send_edges;
  MixMatrix master;
  bool master_carried = false;

  // Adds `matrix` to the input of the same bus and mono flag, else appends one.
  void add_input(std::size_t bus, bool mono, const MixMatrix& matrix);
  // Adds `matrix` to the edge of the same pair, else appends one.
  void add_edge(std::size_t from, std::size_t to, const MixMatrix& matrix);
  // Merges a child's partial: each child entry's matrix M becomes M*W (W first, then
  // M) and is added to the entry of the same key, else appended.
  void absorb(const Partial& child, const MixMatrix& w);
};

}  // namespace tarvik_engine_host::mix_routes
