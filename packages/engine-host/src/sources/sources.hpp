// The connection's registered sources and the "sources" surface that fills and reads
// them. Sources are planar 32-bit float PCM at their own rate, held once and shared by
// reference with programs and previews; they are never resampled here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host_error.hpp"
#include "payload.hpp"
#include "source_pcm.hpp"
#include "source_window.hpp"

namespace tarvik_engine_host::sources {

using transport_clock::HostError;

struct SourceEntry {
  std::shared_ptr<const source_window::ResidentSource> resident;
  double sample_rate = 0.0;       // Hz, as registered
  std::uint64_t frames = 0;       // length of the longest plane
  std::uint64_t ref_count = 1;    // changed by the "retain" and "release" posts
  std::uint64_t samples = 0;      // decoded samples held, every plane together
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class SourceStore {
 public:
  // Connection thread: an empty store reading the audio cache at `cache_root` (canonical)
  // when given.
  static SourceStore with_audio_cache_root(std::optional<std::filesystem::path> cache_root);

  // Connection thread: the same store with another decoded-PCM budget (tests).
  SourceStore&& with_pcm_budget(std::uint64_t samples) && {
    pcm_budget_ = samples;
    return std::move(*this);
  }

  // Connection thread: registers planar PCM under a new id; the result object
  // {"sampleRate", "frames", "channelCount"}. Also used by recording takes. Refused when
  // the store would then hold more samples than its budget.
  std::expected<payload::Payload, HostError> register_planes(std::string id,
                                                             std::vector<source_pcm::Plane> planes,
                                                             double sample_rate);

  // Connection thread: the source's samples and rate, shared; none for an unknown id.
  std::optional<std::pair<std::shared_ptr<const source_window::SourceWindow>, double>> provider(
      std::string_view id) const;

  // Connection thread: the entry of an id, or nullptr.
  const SourceEntry* find(std::string_view id) const;
  std::size_t size() const { return entries_.size(); }
  // Connection thread: the decoded samples all registered sources hold, and the budget
  // they share (source_pcm::connection_pcm_budget unless a test set another).
  std::uint64_t pcm_held() const { return pcm_held_; }
  std::uint64_t pcm_budget() const { return pcm_budget_; }
  const std::optional<std::filesystem::path>& cache_root() const { return cache_root_; }

 private:
  friend std::expected<payload::Payload, HostError> handle_request(SourceStore&, std::string_view,
                                                                   const payload::Array&);
  friend std::expected<std::vector<payload::Payload>, HostError> handle_post(SourceStore&,
                                                                             std::string_view,
                                                                             const payload::Array&);

  // Connection thread: the samples a registration may still add.
  std::uint64_t pcm_remaining() const { return pcm_held_ >= pcm_budget_ ? 0 : pcm_budget_ - pcm_held_; }
  void insert(std::string id, SourceEntry entry);

  std::optional<std::filesystem::path> cache_root_;
  std::uint64_t pcm_budget_ = source_pcm::connection_pcm_budget;
  std::uint64_t pcm_held_ = 0;
  std::unordered_map<std::string, SourceEntry, StringHash, std::equal_to<>> entries_;
};

// Connection thread: serves the calls "register", "registerEncoded",
// "registerByContentId" and "getPcm" with the call's positional arguments.
std::expected<payload::Payload, HostError> handle_request(SourceStore& store, std::string_view method,
                                                          const payload::Array& args);

// Connection thread: serves the posts "retain" and "release"; no events on success.
std::expected<std::vector<payload::Payload>, HostError> handle_post(SourceStore& store,
                                                                    std::string_view method,
                                                                    const payload::Array& args);

}  // namespace tarvik_engine_host::sources
