// Small builders for session documents in tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "payload.hpp"

namespace tarvik_engine_host::test_support {

using payload::Payload;

// An object with the members in the given order (duplicate keys allowed).
inline Payload obj(std::vector<std::pair<std::string, Payload>> members) {
  payload::Object o;
  for (auto& [k, v] : members) o.push_back(payload::Member{k, std::move(v)});
  return Payload(std::move(o));
}

inline Payload arr(std::vector<Payload> elements) { return Payload(payload::Array(std::move(elements))); }

inline Payload send(std::string bus, double level = 1.0, bool pre_fader = false) {
  return obj({{"busId", bus}, {"enabled", true}, {"preFader", pre_fader}, {"level", level}});
}

}  // namespace tarvik_engine_host::test_support
