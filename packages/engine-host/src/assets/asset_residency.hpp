// The connection's resident assets (neural amp models, cabinet impulse responses,
// SoundFont banks, drum samples): immutable shared bytes, held once per kind and
// content, registered under the page's asset ids and charged against a 256 MiB budget.
// Cabinet impulse responses are decoded once, when they become resident.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "asset_kind.hpp"
#include "asset_transition.hpp"
#include "host_error.hpp"
#include "media_decode.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::asset_residency {

// Sum of the charges of everything resident on one connection (bytes).
inline constexpr std::uint64_t residency_budget = 268'435'456;
// Largest asset accepted as bytes or read from the audio cache (bytes).
inline constexpr std::uint64_t encoded_input_limit = 33'554'432;
// Largest decoded impulse response (frames x channels).
inline constexpr std::uint64_t cab_ir_sample_limit = 8'388'608;

// A decoded cabinet impulse response.
using CabPcm = media_decode::DecodedAudio;

// One resident asset; immutable, readable on any thread for as long as it is held.
struct HeldAsset {
  std::optional<CabPcm> cab_pcm;  // present exactly for "cab-ir"
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // exactly as registered
  std::uint64_t length = 0;
};

enum class ResidencyReason : std::uint8_t {
  AssetUnavailable = 0,
  AssetReadFailed = 1,
  AssetTooLarge = 2,
  ResidencyBudgetExceeded = 3,
  ContentIdMismatch = 4,
  AssetDecodeFailed = 5,
};

// Any thread: "asset-unavailable", "asset-read-failed", "asset-too-large",
// "residency-budget-exceeded", "content-id-mismatch" or "asset-decode-failed".
std::string_view reason_word(ResidencyReason reason) noexcept;

enum class RegistrationStatus { Registered, AlreadyResident };

// Any thread: "registered" or "already-resident".
std::string_view status_word(RegistrationStatus status) noexcept;

struct RegistrationOutcome {
  std::string content_id;        // "sha256:" and 64 lower-case hexadecimal digits
  std::uint64_t byte_length = 0;  // of the held bytes
  RegistrationStatus status = RegistrationStatus::Registered;
  bool operator==(const RegistrationOutcome&) const = default;
};

struct ResidencyRefusal {
  std::string asset_id;
  std::string text;
  AssetKind kind;
  ResidencyReason reason;
  const std::string& message() const { return text; }
  bool operator==(const ResidencyRefusal&) const = default;
};

class AssetResidencyStore {
 public:
  // Connection thread: an empty store; `cache_root` is the canonical audio cache
  // directory, without which only byte registration works.
  static AssetResidencyStore with_audio_cache_root(std::optional<std::filesystem::path> cache_root);

  // Connection thread: registers bytes under (kind, asset id).
  std::expected<RegistrationOutcome, ResidencyRefusal> register_bytes(AssetKind kind, std::string_view asset_id,
                                                                      std::span<const std::uint8_t> bytes);
  // Connection thread: registers the audio cache entry named by `cache_key`.
  std::expected<RegistrationOutcome, ResidencyRefusal> register_by_content_id(AssetKind kind,
                                                                              std::string_view asset_id,
                                                                              std::string_view cache_key);
  // Connection thread: drops a registration; unknown ones are ignored.
  void release(AssetKind kind, std::string_view asset_id);

  bool contains(AssetKind kind, std::string_view asset_id) const;
  // Any caller on the connection thread; the handle may then be read on any thread.
  std::shared_ptr<const HeldAsset> held(AssetKind kind, std::string_view asset_id) const;
  std::optional<RegistrationOutcome> existing(AssetKind kind, std::string_view asset_id) const;

  std::expected<RegistrationOutcome, ResidencyRefusal> install(AssetKind kind, std::string_view asset_id,
                                                               std::string content_id,
                                                               std::vector<std::uint8_t> bytes);
  std::expected<RegistrationOutcome, ResidencyRefusal> install_bytes(
      AssetKind kind, std::string_view asset_id, std::string content_id,
      std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::uint64_t length);

  static ResidencyRefusal refusal(AssetKind kind, std::string_view asset_id, ResidencyReason reason,
                                  std::string message);

  // Connection thread: the refresh's projections over this store's registrations.
  std::vector<asset_transition::KitResidencyTransition> project_kit_states(
      const std::vector<asset_transition::KitAssetRequirements>& kits, const std::vector<std::string>& unprepared);
  std::vector<asset_transition::EffectResidencyTransition> project_effect_states(
      const std::vector<asset_transition::EffectAssetRequirements>& effects,
      const std::vector<std::string>& unprepared);

  // The kit state history, shared with the drum-kit preparation worker.
  const std::shared_ptr<asset_transition::KitStateHistory>& kit_state_history() const { return kit_history_; }
  const asset_transition::AssetAliases& aliases() const { return aliases_; }
  std::uint64_t used() const { return used_; }
  std::uint64_t budget() const { return budget_; }
  // The number of distinct held entries (for tests and diagnostics).
  std::size_t held_count() const { return held_.size(); }

 private:
  struct HeldEntry {
    std::shared_ptr<const HeldAsset> asset;
    std::uint64_t count = 0;
    std::uint64_t charge = 0;
  };

  std::optional<std::filesystem::path> cache_root_;
  asset_transition::AssetAliases aliases_;
  std::unordered_map<asset_transition::AliasKey, HeldEntry, asset_transition::AliasKeyHash> held_;
  asset_transition::EffectStateTable effect_states_;
  std::shared_ptr<asset_transition::KitStateHistory> kit_history_;
  std::uint64_t used_ = 0;
  std::uint64_t budget_ = residency_budget;
};

// Connection thread: the asset-residency refusal of the host error.
transport_clock::HostError asset_refusal(const ResidencyRefusal& refusal);

}  // namespace tarvik_engine_host::asset_residency
