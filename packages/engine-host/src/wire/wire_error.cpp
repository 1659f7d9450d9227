/*
 * Builds the debug text from the kind, quoting the message only for Protocol failures.
 */
#include "wire_error.hpp"

#include "diag.hpp"

namespace tarvik_engine_host::wire {

std::string WireError::debug() const {
  if (kind_ == Kind::Truncated) return "Truncated";
  return "Protocol(" + tarvik_common::diag::quoted(message_) + ")";
}

}  // namespace tarvik_engine_host::wire
