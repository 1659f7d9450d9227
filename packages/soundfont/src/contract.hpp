// The synthesiser's fixed configuration, as a host mount fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvik_soundfont::contract {

struct FixedRenderConfig {
  std::string_view profile;
  // Descriptive labels; the synthesiser reads none of them.
  std::string_view label;
  std::string_view effects_label;
  std::string_view host_label;
  std::size_t block_size = 128;  // frames
  std::size_t voice_cap = 64;    // voices
  std::uint32_t sample_rate = 48000;  // Hz
};

inline constexpr std::string_view kHostMountProfile = "tarvik-host-mount-v1";
inline constexpr std::string_view kHostMountLabel = "host mount";
inline constexpr std::string_view kHostMountEffectsLabel = "none (host mount)";
inline constexpr std::string_view kHostMountHostLabel = "not applicable (host mount)";

// Any thread: the configuration a host mount uses.
constexpr FixedRenderConfig host_mount_config(std::uint32_t sample_rate, std::size_t block_size,
                                              std::size_t voice_cap) noexcept {
  return FixedRenderConfig{kHostMountProfile, kHostMountLabel, kHostMountEffectsLabel, kHostMountHostLabel,
                           block_size,        voice_cap,       sample_rate};
}

}  // namespace tarvik_soundfont::contract
