// Test helpers for media: a scratch directory, running the Debian encoders (sox, flac,
// lame) and reading the files they make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarvik_engine_host::media_test {

using tarvik_test::TempDir;

// Runs a shell command line in `dir`; throws with the command when it fails.
void run(const std::filesystem::path& dir, const std::string& command);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, computed by sha256sum.
std::string sha256sum(const std::filesystem::path& path);

// Interleaved 32-bit floats of a raw file.
std::vector<float> read_f32(const std::filesystem::path& path);

}  // namespace tarvik_engine_host::media_test
