// The constant table of engine calls the page may make: 14 surfaces, 56 methods.
// Being listed only makes a call known; the engine servant decides whether it serves it.
#pragma once

#include <span>
#include <string_view>

namespace tarvik_engine_host::engine_allowlist {

struct SurfaceMethods {
  std::string_view surface;
  std::span<const std::string_view> methods;
};

// Any thread: the table, surfaces and methods in their documented order.
std::span<const SurfaceMethods> table();

// Any thread: true when (surface, method) matches a row exactly (byte for byte).
bool contains(std::string_view surface, std::string_view method);

}  // namespace tarvik_engine_host::engine_allowlist
