// The embedded drum-kit catalogue.
//
// Stand-in: the catalogue text is embedded with the instruments layer; until then there
// is nothing to parse and `validate` succeeds.
#pragma once

#include <expected>
#include <string>

namespace tarvik_engine_host::drum_kits {

// Start-up thread: parses the embedded catalogue once for the life of the process;
// nothing, or the text of the parse failure.
std::expected<void, std::string> validate();

}  // namespace tarvik_engine_host::drum_kits
