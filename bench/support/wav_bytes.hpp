// Planes as a 32-bit float WAV file's bytes, written by libsndfile into memory (what a page
// registers as a cabinet). Benchmarks including this link libsndfile.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tarvik_bench {

inline std::vector<std::uint8_t> wav_bytes(const std::vector<std::vector<float>>& planes, int rate) {
  struct Memory {
    std::vector<std::uint8_t> bytes;
    sf_count_t at = 0;
  };
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* user) -> sf_count_t { return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes.size()); };
  io.seek = [](sf_count_t offset, int whence, void* user) -> sf_count_t {
    auto* m = static_cast<Memory*>(user);
    m->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->at + offset : static_cast<sf_count_t>(m->bytes.size()) + offset;
    return m->at;
  };
  io.read = [](void* ptr, sf_count_t count, void* user) -> sf_count_t {
    auto* m = static_cast<Memory*>(user);
    const sf_count_t n = std::min<sf_count_t>(count, static_cast<sf_count_t>(m->bytes.size()) - m->at);
    if (n <= 0) return 0;
    std::memcpy(ptr, m->bytes.data() + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return n;
  };
  io.write = [](const void* ptr, sf_count_t count, void* user) -> sf_count_t {
    auto* m = static_cast<Memory*>(user);
    if (m->bytes.size() < static_cast<std::size_t>(m->at + count)) m->bytes.resize(static_cast<std::size_t>(m->at + count));
    std::memcpy(m->bytes.data() + m->at, ptr, static_cast<std::size_t>(count));
    m->at += count;
    return count;
  };
  io.tell = [](void* user) -> sf_count_t { return static_cast<Memory*>(user)->at; };
  Memory memory;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(planes.size());
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
  if (file == nullptr) throw std::runtime_error("libsndfile cannot write the planes");
  std::vector<float> interleaved(planes[0].size() * planes.size());
  for (std::size_t i = 0; i < planes[0].size(); ++i) {
    for (std::size_t c = 0; c < planes.size(); ++c) interleaved[i * planes.size() + c] = planes[c][i];
  }
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(planes[0].size()));
  sf_close(file);
  return std::move(memory.bytes);
}

}  // namespace tarvik_bench
