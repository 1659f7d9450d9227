// The payload of a surface call, as the page sends it in a "req" or "post" frame.
#pragma once

#include <optional>
#include <string_view>

#include "payload.hpp"

namespace tarvik_test {

using tarvik_engine_host::payload::Payload;

// {"kind": "call", "surface", "method", "args"? (when given)}.
inline Payload call(std::string_view surface, std::string_view method,
                    std::optional<Payload> args = std::nullopt) {
  Payload p = Payload::object({{"kind", "call"}, {"surface", surface}, {"method", method}});
  if (args) p.push("args", *args);
  return p;
}

}  // namespace tarvik_test
