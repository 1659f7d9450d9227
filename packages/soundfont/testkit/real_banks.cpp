/*
 * Asks dpkg where installed banks lie, moves whole files in and out of memory, mends a bank's
 * padding, and computes reference results for Vorbis audio and hashes. A bank usually goes from a
 * path function through read_file and, where needed, repair_lite. The path functions return an
 * empty string when nothing matches, and read_file then throws, so a missing package shows up at
 * the read. For decoding, three callbacks let libvorbisfile treat a span of bytes as a seekable
 * file, with the read position kept in Memory.
 */
#include "real_banks.hpp"

#include <openssl/sha.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tarvik_soundfont::testkit {

std::string package_file(const std::string& package, const std::string& suffix) {
  const std::string command = "dpkg -L " + package + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    return {};
  }
  std::string found;
  char line[4096];
  // Reads on after a hit so that dpkg can write its whole list before pclose waits for it; the
  // first match is kept.
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (found.empty() && s.size() >= suffix.size() && s.ends_with(suffix)) {
      found = s;
    }
  }
  pclose(p);
  return found;
}

std::string timgm6mb_path() { return package_file("timgm6mb-soundfont", "/TimGM6mb.sf2"); }
std::string musescore_lite_path() {
  return package_file("musescore-general-soundfont-small", "/MuseScore_General_Lite.sf3");
}

Bytes read_file(const std::string& path) {
  // Opened at the end so that tellg gives the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  Bytes out(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes repad_sdta(Bytes b) {
  auto u32_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    // The copy takes the host's byte order, which has to be little-endian to match RIFF.
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto bump = [&](std::size_t at) {
    const std::uint32_t v = u32_at(at) + 1;
    std::memcpy(b.data() + at, &v, 4);
  };
  std::size_t at = 12;
  while (at + 12 <= b.size()) {
    const std::uint32_t size = u32_at(at + 4);
    // Padded chunks make a LIST even, so an odd size shows that the pad is missing. For 101 sample
    // bytes in a LIST at 12, the size is 4 + 8 + 101 = 113 and the zero goes in at 12 + 8 + 113 =
    // 133. The "smpl" size stays 101, since a pad is not counted.
    if (std::memcmp(b.data() + at, "LIST", 4) == 0 && std::memcmp(b.data() + at + 8, "sdta", 4) == 0 &&
        (size & 1U) != 0 && at + 8 + size <= b.size()) {
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at + 8 + size), 0);
      bump(at + 4);
      bump(4);
      break;
    }
    at += 8 + static_cast<std::size_t>(size) + (size & 1U);
  }
  return b;
}

Bytes repair_lite(Bytes b) { return repad_sdta(std::move(b)); }

std::string fluidr3mono_path() { return package_file("fluidr3mono-gm-soundfont", "/FluidR3Mono_GM.sf3"); }

namespace {

struct Memory {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

size_t mem_read(void* ptr, size_t size, size_t n, void* source) {
  auto* m = static_cast<Memory*>(source);
  const std::size_t want = size * n;
  // mem_seek refuses targets past the end, so `at` stays within the span and the subtraction
  // cannot wrap. At the end it gives 0, which libvorbisfile takes as end of file.
  const std::size_t got = std::min(want, m->bytes.size() - m->at);
  std::memcpy(ptr, m->bytes.data() + m->at, got);
  m->at += got;
  return size == 0 ? 0 : got / size;
}

int mem_seek(void* source, ogg_int64_t offset, int whence) {
  auto* m = static_cast<Memory*>(source);
  std::int64_t base = whence == SEEK_SET   ? 0
                      : whence == SEEK_CUR ? static_cast<std::int64_t>(m->at)
                                           : static_cast<std::int64_t>(m->bytes.size());
  const std::int64_t to = base + offset;
  if (to < 0 || to > static_cast<std::int64_t>(m->bytes.size())) {
    return -1;
  }
  m->at = static_cast<std::size_t>(to);
  return 0;
}

long mem_tell(void* source) { return static_cast<long>(static_cast<Memory*>(source)->at); }

}  // namespace

std::vector<float> vorbisfile_decode(std::span<const std::uint8_t> stream) {
  Memory m{stream, 0};
  OggVorbis_File vf;
  const ov_callbacks callbacks{mem_read, mem_seek, nullptr, mem_tell};
  if (ov_open_callbacks(&m, &vf, nullptr, 0, callbacks) != 0) {
    return {};
  }
  std::vector<float> out;
  const ogg_int64_t total = ov_pcm_total(&vf, -1);
  if (total > 0) out.reserve(static_cast<std::size_t>(total));
  int section = 0;
  for (;;) {
    float** pcm = nullptr;
    const long n = ov_read_float(&vf, &pcm, 4096, &section);
    // A hole is a gap in the data that decoding can pass. Other negative values end the loop, and
    // the samples decoded so far are returned.
    if (n == OV_HOLE) continue;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      out.push_back(std::min(std::max(pcm[0][i], -1.0F), 32767.0F / 32768.0F));
    }
  }
  ov_clear(&vf);
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), d);
  std::string out;
  char buf[3];
  for (unsigned char c : d) {
    // Two digits even for a small byte, so 0x0a gives "0a"; the third byte of `buf` holds the
    // terminator.
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

}  // namespace tarvik_soundfont::testkit
