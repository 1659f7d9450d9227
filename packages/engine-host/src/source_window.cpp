/*
 * Serves slices of planar samples in place: each plane pairs a span with a shared owner, and
 * window cuts its result out of that span. A slice holds no ownership, so it is valid only while
 * the plane's owner lives.
 */
#include "source_window.hpp"

#include <algorithm>

namespace tarvik_engine_host::source_window {

Plane Plane::of(std::shared_ptr<const std::vector<float>> data) {
  Plane plane;
  if (data) {
    plane.samples = std::span<const float>(data->data(), data->size());
  }
  // Moved last, because the span above is read from data. Moving the pointer leaves the vector
  // where it is, so the span stays valid.
  plane.owner = std::move(data);
  return plane;
}

std::string ResidentSource::text() const {
  std::string out = "ResidentSource { channels: [";
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(channels_[i].samples.size()) + " samples";
  }
  out += "] }";
  return out;
}

// Audio thread.
std::span<const float> ResidentSource::window(std::size_t channel, std::uint64_t start,
                                              std::uint64_t len) const noexcept {
  if (channels_.empty()) {
    return {};
  }
  const std::span<const float> plane = channels_[channel < channels_.size() ? channel : 0].samples;
  if (start > plane.size()) {
    return {};
  }
  // Cannot wrap, since start is at most the size here; start equal to the size gives an empty
  // slice.
  const std::uint64_t available = plane.size() - start;
  return plane.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(std::min(len, available)));
}

std::shared_ptr<const ResidentSource> make_resident(std::vector<std::vector<float>> planes) {
  std::vector<Plane> channels;
  channels.reserve(planes.size());
  for (auto& p : planes) {
    channels.push_back(Plane::of(std::make_shared<const std::vector<float>>(std::move(p))));
  }
  return std::make_shared<const ResidentSource>(std::move(channels));
}

}  // namespace tarvik_engine_host::source_window
