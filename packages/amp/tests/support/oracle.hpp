// Test support: raw sample files, a temporary folder and the numpy oracles under
// tests/oracle, run with the system's Python.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvik_amp_test {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <typename T>
void write_raw(const std::filesystem::path& file, const std::vector<T>& values);
template <typename T>
std::vector<T> read_raw(const std::filesystem::path& file);

// Runs tests/oracle/<script> with the arguments (each quoted); true when it exits 0.
bool run_oracle(const std::string& script, const std::vector<std::string>& args);

// The neural amp model fixtures (packages/amp/tests/fixtures).
std::filesystem::path nam_fixture(const std::string& name);
std::string read_file(const std::filesystem::path& file);

// Seeded uniform noise in [-amplitude, amplitude].
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed);

}  // namespace tarvik_amp_test
