#include "recording_take.hpp"

#include <algorithm>
#include <memory>

namespace tarvik_engine_host::recording_take {

TakeBuffer::TakeBuffer(std::uint64_t width, std::uint32_t sample_rate)
    : planes_(std::clamp<std::uint64_t>(width, 1, 2)),
      limit_frames_(kSampleLimit / planes_.size()),
      sample_rate_(sample_rate) {}

std::expected<void, capture::CaptureFault> TakeBuffer::check(std::uint64_t samples, std::uint64_t channels) const {
  if (channels != planes_.size()) {
    return std::unexpected(capture::CaptureFault::refused("recording take expects " + std::to_string(planes_.size()) +
                                                          " interleaved channels, got " + std::to_string(channels)));
  }
  if (channels == 0) return {};
  const std::uint64_t added = samples / channels;
  if (added > limit_frames_ || frames() > limit_frames_ - added) {
    return std::unexpected(capture::CaptureFault::refused(
        "Recording take exceeds the native engine's current decoded-PCM limit of " + std::to_string(kSampleLimit) +
        " samples (" + std::to_string(limit_frames_) + " frames x " + std::to_string(channels) +
        " channels); stop the take and record a shorter one"));
  }
  return {};
}

std::expected<void, capture::CaptureFault> TakeBuffer::push_interleaved(std::span<const float> samples,
                                                                        std::uint64_t channels) {
  if (auto ok = check(samples.size(), channels); !ok) return ok;
  if (channels == 0) return {};
  const std::size_t c = planes_.size();
  const std::size_t frames = samples.size() / c;
  for (std::size_t k = 0; k < c; ++k) {
    std::vector<float>& plane = planes_[k];
    const std::size_t at = plane.size();
    plane.resize(at + frames);
    for (std::size_t i = 0; i < frames; ++i) plane[at + i] = samples[i * c + k];
  }
  return {};
}

std::expected<payload::Payload, transport_clock::HostError> register_take(sources::SourceStore& store,
                                                                          std::string source_id, TakeBuffer take) {
  const std::uint64_t frames = take.frames();
  const std::uint32_t rate = take.sample_rate();
  std::vector<std::vector<float>> planes = take.take_planes();
  std::vector<source_pcm::Plane> shared;
  shared.reserve(planes.size());
  for (std::vector<float>& plane : planes) {
    shared.push_back(std::make_shared<const std::vector<float>>(std::move(plane)));
  }
  auto registered = store.register_planes(source_id, std::move(shared), static_cast<double>(rate));
  if (!registered) return std::unexpected(std::move(registered.error()));
  return payload::Payload::object({{"sourceId", std::move(source_id)},
                                   {"frameCount", static_cast<double>(frames)},
                                   {"sampleRate", static_cast<double>(rate)}});
}

}  // namespace tarvik_engine_host::recording_take
