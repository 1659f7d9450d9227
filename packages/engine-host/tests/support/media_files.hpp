// A fresh directory under the system's temporary folder, removed with its contents when
// the owner goes.
#pragma once

#include <filesystem>
#include <string>

namespace tarvik_engine_host::media_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The canonical path of the directory.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarvik_engine_host::media_test
