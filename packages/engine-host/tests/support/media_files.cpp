/*
 * Runs shell tools on media files and moves file contents in and out of memory for tests. Failures
 * are thrown as std::runtime_error, so a broken fixture stops the test before its data is
 * compared.
 */
#include "support/media_files.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tarvik_engine_host::media_test {

void run(const std::filesystem::path& dir, const std::string& command) {
  // The directory change happens in the shell that std::system starts, so the test process keeps
  // its own working directory.
  const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string sha256sum(const std::filesystem::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  char buf[65] = {};
  // sha256sum prints the digest first and the file name after it, so 64 characters are enough.
  // When it fails, nothing arrives on standard output and the short count leads to the throw.
  const size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  if (n != 64) throw std::runtime_error("sha256sum failed");
  return std::string(buf, 64);
}

std::vector<float> read_f32(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  // Bytes beyond the last whole float are ignored: a 10-byte file gives two floats from its first
  // 8 bytes.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace tarvik_engine_host::media_test
