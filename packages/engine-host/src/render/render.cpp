/*
 * Builds the state a renderer starts from and, on a rate change, brings its meters and bus pool to
 * the new rate together.
 */
#include "render.hpp"

namespace tarvik_engine_host::render {

RenderState RenderState::seeded(std::shared_ptr<program_slot::ProgramSlot> slot, bool tone,
                                std::uint32_t sample_rate) {
  RenderState state;
  // Must come before the move below empties `slot`. The generation is kept with its program so
  // that poll_program can tell a newer one from this.
  auto [generation, program] = slot->current();
  state.slot = std::move(slot);
  state.program = std::move(program);
  state.program_generation = generation;
  state.bus_pool = effect_bus::EffectBusPool::create(sample_rate);
  state.bus_pool->adopt(*state.program);
  state.sample_rate = sample_rate;
  state.tone = tone;
  state.track_meters = track_meters::TrackMeters(sample_rate, {});
  state.send_meters = send_meters::SendMeters(sample_rate, {});
  return state;
}

void RenderState::retune(std::uint32_t rate, std::vector<instrument::InstrumentState> given) {
  if (rate == sample_rate) {
    return;  // `given` is dropped here, on the connection thread
  }
  sample_rate = rate;
  // Fresh meters replace the old ones, so levels measured at the previous rate are not carried
  // over.
  track_meters = track_meters::TrackMeters(rate, {});
  send_meters = send_meters::SendMeters(rate, {});
  bus_pool->retune(rate);
  bus_pool->adopt(*program);
  if (!given.empty()) {
    instruments = std::move(given);
  }
}

}  // namespace tarvik_engine_host::render
