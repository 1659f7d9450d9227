// Sizes of a model's run-time state, computed in checked u64 arithmetic before anything
// is allocated (the configuration comes from a file).
#pragma once

#include <cstdint>
#include <optional>

#include "nam.hpp"

namespace tarvik_amp::nam {

// Channels (and head sizes) of a layer array are bounded so that Eigen's product
// workspace for one block stays on the stack (Eigen falls back to the heap above 128 KiB).
inline constexpr std::uint32_t kMaxChannels = 64;

// Checked u64 arithmetic: once a step overflows the value stays empty.
struct Checked {
  std::optional<std::uint64_t> v;
  Checked(std::uint64_t x) : v(x) {}                 // NOLINT: implicit from a count
  Checked(std::optional<std::uint64_t> x) : v(x) {}  // NOLINT
  friend Checked operator+(Checked a, Checked b) {
    std::uint64_t r = 0;
    if (!a.v || !b.v || __builtin_add_overflow(*a.v, *b.v, &r)) return Checked(std::nullopt);
    return r;
  }
  friend Checked operator*(Checked a, Checked b) {
    std::uint64_t r = 0;
    if (!a.v || !b.v || __builtin_mul_overflow(*a.v, *b.v, &r)) return Checked(std::nullopt);
    return r;
  }
};

// The longest history (d * (K - 1)) of any layer of a layer array.
std::uint64_t array_history(const LayerArrayConfig& array) noexcept;
// Columns of a layer array's input buffers: the history, then room for many blocks so the
// history is moved back to the front only now and then.
std::uint64_t array_buffer_columns(const LayerArrayConfig& array) noexcept;

std::optional<std::uint64_t> wavenet_state_bytes(const WaveNetConfig& config) noexcept;
std::optional<std::uint64_t> lstm_state_bytes(const LstmConfig& config) noexcept;

}  // namespace tarvik_amp::nam
