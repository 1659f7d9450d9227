// Real banks from Debian packages (found with dpkg -L, never committed), their repair, and
// an independent Ogg Vorbis decode through libvorbisfile.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvik_soundfont::test_support {

using Bytes = std::vector<std::uint8_t>;

// The path of a file of an installed Debian package whose name ends in `suffix`.
std::string package_file(const std::string& package, const std::string& suffix);
std::string timgm6mb_path();
std::string musescore_lite_path();

Bytes read_file(const std::string& path);
void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// MuseScore_General_Lite.sf3 with its missing pad byte inserted after the odd "smpl" data
// and the "sdta" LIST and RIFF sizes raised by one.
Bytes repair_lite(Bytes lite);

// The first channel of an Ogg Vorbis stream as libvorbisfile's ov_read_float gives it,
// clamped to [-1, 32767/32768]; empty on failure.
std::vector<float> vorbisfile_decode(std::span<const std::uint8_t> stream);

// SHA-256 of bytes, lower-case hexadecimal, through OpenSSL directly.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// A fresh directory under the build tree's temporary folder.
std::string temp_dir(const std::string& name);

}  // namespace tarvik_soundfont::test_support
