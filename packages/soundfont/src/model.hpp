// The descriptor of a decoded sample set: one record per decoded sample plus fixed values.
// It travels with the set; the engine reads only the artifacts (`pcm::PcmArtifact`).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik_soundfont::model {

struct PcmSample {
  std::string name;
  std::string digest;  // 64 lower-case hexadecimal characters
  std::string file;    // "{index}.f32le"
  std::uint64_t frames = 0;
  std::uint32_t number = 0;       // index + 1
  std::uint32_t index = 0;        // the bank's sample header index
  std::uint32_t sample_rate = 0;  // Hz
};

struct PcmSet {
  std::array<std::string, 3> digests{std::string(64, '0'), std::string(64, '0'), std::string(64, '0')};
  std::string version = "4.3.15";
  std::string name = "spessasynth-oracle-pcm-set-v1";
  std::string sample_format = "f32le";
  std::vector<PcmSample> samples;
  std::uint8_t flag = 1;
};

}  // namespace tarvik_soundfont::model
