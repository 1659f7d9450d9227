// The render program: the immutable product of one program derivation, published to the
// audio thread through the program slot and never patched once built.
//
// This holds only the members that the slot, the render state and the previews read
// today (the layout ids and the instrument lanes' "ora" snapshots). Program derivation
// fills in the clip lane, effect buses, carriers, meter and monitor taps and the
// metronome grid; callers here do not change when it does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ora_params.hpp"

namespace tarvik_engine_host::mixer {

// One instrument instance's lane in a program: lane i is played by instance i.
struct InstrumentLane {
  // The lane's resolved "ora" parameters; absent for lanes that do not play "ora".
  std::optional<ora_params::OraSnapshot> ora_snapshot;
};

// Indices into RenderProgram::layout_ids.
inline constexpr std::size_t kTrackMeterLayout = 0;
inline constexpr std::size_t kSendMeterLayout = 1;
inline constexpr std::size_t kTelemetryLayout = 2;

struct RenderProgram {
  std::vector<InstrumentLane> instrument_lanes;
  // Track meters, send meters, telemetry: compared as numbers, 0 in the empty program.
  std::array<std::uint64_t, 3> layout_ids{};
};

}  // namespace tarvik_engine_host::mixer
