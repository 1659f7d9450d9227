// The read interface over one registered source's planar 32-bit float samples, and its
// implementation over the planes held by the source store.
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
  // Any thread: a text form for diagnostics.
  virtual std::string text() const = 0;
  // Any thread: the number of planes.
  virtual std::size_t channel_count() const noexcept = 0;
  // Audio thread too: at most `len` samples of one plane from frame `start`; a channel
  // past the plane count reads plane 0; empty when `start` is past the plane's end.
  virtual std::span<const float> window(std::size_t channel, std::uint64_t start,
                                        std::uint64_t len) const noexcept = 0;
};

using Plane = std::shared_ptr<const std::vector<float>>;

class ResidentSource final : public SourceWindow {
 public:
  explicit ResidentSource(std::vector<Plane> channels) : channels_(std::move(channels)) {}
  std::string text() const override;
  std::size_t channel_count() const noexcept override { return channels_.size(); }
  std::span<const float> window(std::size_t channel, std::uint64_t start,
                                std::uint64_t len) const noexcept override;

 private:
  std::vector<Plane> channels_;
};

}  // namespace tarvik_engine_host::source_window
