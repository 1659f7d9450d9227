// The instruments' texts compiled into the program byte for byte (see
// data/embedded_texts.cmake): the "ora" parameter manifest, the drum-kit catalogue, the
// General MIDI drum alias table and the drum-sample integrity list made at configure time.
#pragma once

#include <string_view>

namespace tarvik_engine_host::embedded_texts {

// Any thread: the whole text, as stored in data/ (or generated into the build tree).
// The built-in bank manifest (data/bank_manifest.cmake).
std::string_view bank_manifest();
std::string_view ora_manifest();
std::string_view drum_kit_catalogue();
std::string_view gm_drum_aliases();
std::string_view drum_kit_integrity();

}  // namespace tarvik_engine_host::embedded_texts
