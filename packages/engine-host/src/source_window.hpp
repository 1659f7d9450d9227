// The read interface over one registered source's planar 32-bit float samples, and its
// implementation over shared immutable planes. Slices are handed out in place: mixing
// never copies source samples. The planes are kept alive by shared owners of any type
// (the source store's buffers), so this module does not depend on the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarvik_engine_host::source_window {

class SourceWindow {
 public:
  virtual ~SourceWindow() = default;
  // Connection thread: a text form for diagnostics.
  virtual std::string text() const = 0;
  // Any thread: the number of planes.
  virtual std::size_t channel_count() const noexcept = 0;
  // Audio thread: at most `len` samples of plane `channel` from frame `start`. A channel
  // past the plane count reads plane 0; no planes or a start past the plane's end give
  // an empty slice.
  virtual std::span<const float> window(std::size_t channel, std::uint64_t start, std::uint64_t len) const noexcept = 0;
};

// One immutable plane: the samples and whatever owns them.
struct Plane {
  std::shared_ptr<const void> owner;
  std::span<const float> samples;

  // Any thread: a plane sharing ownership of `data`.
  static Plane of(std::shared_ptr<const std::vector<float>> data);
};

class ResidentSource final : public SourceWindow {
 public:
  explicit ResidentSource(std::vector<Plane> channels) : channels_(std::move(channels)) {}
  std::string text() const override;
  std::size_t channel_count() const noexcept override { return channels_.size(); }
  std::span<const float> window(std::size_t channel, std::uint64_t start, std::uint64_t len) const noexcept override;
  const std::vector<Plane>& channels() const noexcept { return channels_; }

 private:
  std::vector<Plane> channels_;
};

// Any thread: a resident source over freshly shared copies of `planes` (tests, tools).
std::shared_ptr<const ResidentSource> make_resident(std::vector<std::vector<float>> planes);

}  // namespace tarvik_engine_host::source_window
