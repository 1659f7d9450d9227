// Real banks from Debian packages (found with dpkg -L, never committed), their repair, and
// an independent Ogg Vorbis decode through libvorbisfile. Shared by tests and benchmarks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvik_soundfont::testkit {

using Bytes = std::vector<std::uint8_t>;

// The path of a file of an installed Debian package whose name ends in `suffix`.
std::string package_file(const std::string& package, const std::string& suffix);
std::string timgm6mb_path();
std::string musescore_lite_path();

Bytes read_file(const std::string& path);
void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// A Debian SoundFont 3 bank whose odd "smpl" ends its "sdta" LIST without the pad byte,
// repaired: a zero byte inserted after the sample data, the "sdta" LIST and RIFF sizes
// raised by one. Other banks come back unchanged.
Bytes repad_sdta(Bytes bank);
// MuseScore_General_Lite.sf3 repaired by `repad_sdta`.
Bytes repair_lite(Bytes lite);
// FluidR3Mono_GM.sf3 (fluidr3mono-gm-soundfont), the bank the product ships once repaired.
std::string fluidr3mono_path();

// The first channel of an Ogg Vorbis stream as libvorbisfile's ov_read_float gives it,
// clamped to [-1, 32767/32768]; empty on failure.
std::vector<float> vorbisfile_decode(std::span<const std::uint8_t> stream);

// SHA-256 of bytes, lower-case hexadecimal, through OpenSSL directly.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace tarvik_soundfont::testkit
