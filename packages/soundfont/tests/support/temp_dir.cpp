/*
 * Gives a test an empty directory in the build tree, first deleting whatever an earlier call left
 * under that name.
 */
#include <filesystem>

#include "support/banks.hpp"

namespace tarvik_soundfont::test_support {

std::string temp_dir(const std::string& name) {
  const auto dir = std::filesystem::path(TARVIK_BIN_DIR) / ".." / "test-tmp" / "soundfont" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.lexically_normal().string();
}

}  // namespace tarvik_soundfont::test_support
