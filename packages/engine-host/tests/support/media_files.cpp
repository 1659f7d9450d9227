#include "support/media_files.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace tarvik_engine_host::media_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tarvik_engine_host::media_test
