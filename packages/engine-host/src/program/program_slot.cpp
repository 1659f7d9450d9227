/*
 * Compiles the program slot template for render programs.
 */
#include "program_slot.hpp"

namespace tarvik_engine_host::program_slot {

// Explicit instantiation compiles even members that nothing calls.
template class BasicProgramSlot<mixer::RenderProgram>;

}  // namespace tarvik_engine_host::program_slot
