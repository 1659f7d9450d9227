// The embedded "ora" parameter manifest.
//
// Stand-in: the manifest text is embedded with the instruments layer; until then there
// is nothing to parse and `validate` succeeds.
#pragma once

#include <expected>
#include <string>

namespace tarvik_engine_host::ora_params {

// Start-up thread: parses the embedded manifest once for the life of the process;
// nothing, or the failure text.
std::expected<void, std::string> validate();

}  // namespace tarvik_engine_host::ora_params
