// The engine host's view of the SoundFont library's note planner and synthesiser
// (`tarvik_soundfont::prepare`). Mounting them per instrument instance over the bank
// prepared at start-up is `instrument_mount` (audio area).
#pragma once

#include "instrument_bank.hpp"
#include "prepare.hpp"
#include "synth.hpp"

namespace tarvik_engine_host::soundfont_prepare {

using tarvik_soundfont::prepare::NotePlanner;

}  // namespace tarvik_engine_host::soundfont_prepare
