/*
 * Describes a source as text and lends out views of its planes without copying, so a returned span
 * is valid only while its plane lives.
 */
#include "source_window.hpp"

#include <algorithm>

namespace tarvik_engine_host::source_window {

std::string ResidentSource::text() const {
  std::string out = "ResidentSource { channels: [";
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    out += (i == 0 ? "" : ", ");
    out += std::to_string(channels_[i] ? channels_[i]->size() : 0) + " samples";
  }
  return out + "] }";
}

std::span<const float> ResidentSource::window(std::size_t channel, std::uint64_t start,
                                              std::uint64_t len) const noexcept {
  if (channels_.empty()) {
    return {};
  }
  const Plane& plane = channels_[channel < channels_.size() ? channel : 0];
  if (!plane || start >= plane->size()) {
    return {};
  }
  // `start` is below the size here, so the subtraction cannot wrap, and taking the minimum avoids
  // computing start + len, which could overflow.
  const std::uint64_t available = plane->size() - start;
  return std::span<const float>(*plane).subspan(static_cast<std::size_t>(start),
                                                static_cast<std::size_t>(std::min(len, available)));
}

}  // namespace tarvik_engine_host::source_window
