#include "executable_path.hpp"

#include <system_error>

namespace tarvik_platform::desktop {

namespace {

std::optional<std::filesystem::path> read_own_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

const std::optional<std::filesystem::path>& executable_path() {
  static const std::optional<std::filesystem::path> path = read_own_path();
  return path;
}

namespace {
// Read during static initialisation, before `main` and so before any update can swap the
// program's folder.
[[maybe_unused]] const auto& kReadAtStart = executable_path();
}  // namespace

}  // namespace tarvik_platform::desktop
