// The render state: everything the render block mutates for one connection (or one
// offline render), owned by the thread that renders. Built on the connection thread
// before the device starts (`seeded`) and adapted there, with the device stopped, when
// the device rate changes (`retune`).
//
// The render block (`render_block_at_latency_frames`, render_block.hpp) drives it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "effect_bus.hpp"
#include "metronome.hpp"
#include "instrument.hpp"
#include "mixer.hpp"
#include "monitor.hpp"
#include "preview.hpp"
#include "program_slot.hpp"
#include "send_meters.hpp"
#include "track_meters.hpp"

namespace tarvik_engine_host::render {

using SharedProgram = std::shared_ptr<const mixer::RenderProgram>;

struct ClipCursor {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const ClipCursor&) const = default;
};

class RenderState {
 public:
  // Connection thread, before the device starts: a state playing the slot's current
  // program, with a bus pool for `sample_rate` Hz, no instruments and no preview receiver.
  static RenderState seeded(std::shared_ptr<program_slot::ProgramSlot> slot, bool tone,
                            std::uint32_t sample_rate);

  // Connection thread, device stopped: adapts the state to `sample_rate`. The same rate
  // changes nothing (the given instruments are dropped); otherwise the bus pool is
  // retuned and re-adopts the program, and a non-empty `instruments` replaces the
  // current instances. Position, loop, program and seen counters are kept.
  void retune(std::uint32_t sample_rate, std::vector<instrument::InstrumentState> instruments);

  // Connection thread, before the device starts: attaches the preview receiver.
  void attach_preview(preview::PreviewReceiver receiver) { preview.emplace(std::move(receiver)); }

  // Audio thread, start of every block: takes a newer program from the slot when there
  // is one and the slot's lock is free; the bus pool adopts it. True when one was taken.
  bool poll_program() noexcept;

  std::shared_ptr<program_slot::ProgramSlot> slot;
  SharedProgram program;
  std::uint64_t program_generation = 0;
  std::vector<instrument::InstrumentState> instruments;
  std::unique_ptr<effect_bus::EffectBusPool> bus_pool;  // built by `seeded`
  std::optional<preview::PreviewReceiver> preview;
  std::uint64_t seen_locate_generation = 0;
  std::uint64_t seen_loop_seq = 0;
  std::uint64_t loop_start = 0;
  std::uint64_t loop_end = 0;
  std::uint64_t position = 0;
  ClipCursor clip_cursor;
  std::uint64_t seen_send_generation = 0;
  // Meters and the metronome voice, sized for `sample_rate` by `seeded` and `retune`.
  track_meters::TrackMeters track_meters{1, {}};
  send_meters::SendMeters send_meters{1, {}};
  metronome::MetronomeVoice metronome;
  // The captured input of the current device block, folded into the output at its end
  // (sized by the duplex bring-up; empty otherwise).
  monitor::MonitorBlock monitor;
  // False for an offline render: its share is its own and nobody reads its meters, so
  // the block skips measuring (the output is the same).
  bool metering = true;
  float tone_phase = 0.0F;
  std::uint32_t sample_rate = 0;
  bool tone = false;
};

}  // namespace tarvik_engine_host::render
