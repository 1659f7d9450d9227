// Audio thread: the render state's per-block steps.
#include "render.hpp"

namespace tarvik_engine_host::render {

bool RenderState::poll_program() noexcept {
  auto polled = slot->poll(program_generation);
  if (!program_slot::adopt_polled<mixer::RenderProgram>(polled, program, program_generation)) {
    return false;
  }
  if (bus_pool) {
    bus_pool->adopt(*program);
  }
  return true;
}

}  // namespace tarvik_engine_host::render
