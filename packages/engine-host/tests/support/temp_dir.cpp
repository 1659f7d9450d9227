/*
 * Makes a uniquely named directory on construction and deletes its whole tree on destruction.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tarvik_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has filled in the X's in place, so `tmpl` now names the real directory.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tarvik_test
