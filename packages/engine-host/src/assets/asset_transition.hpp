// Readiness of drum kits and neural amp effects as the page last heard it, and the
// transitions that make it report again. A state is announced when it changes and not
// again while it holds.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "asset_kind.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::asset_transition {

using asset_residency::AssetKind;

// (kind, asset id): one registration of the resident-asset store.
using AliasKey = std::pair<AssetKind, std::string>;

struct AliasKeyHash {
  std::size_t operator()(const AliasKey& key) const noexcept {
    return std::hash<std::string>{}(key.second) * 31 + static_cast<std::size_t>(key.first);
  }
};

// The store's registrations: (kind, asset id) to content id.
using AssetAliases = std::unordered_map<AliasKey, std::string, AliasKeyHash>;

struct KitAssetRequirements {
  std::string kit_id;
  std::vector<AliasKey> assets;
};

struct EffectAssetRequirements {
  std::string effect_id;
  std::vector<AliasKey> assets;
};

struct KitResidencyTransition {
  std::string kit_id;
  bool ready = false;
  bool operator==(const KitResidencyTransition&) const = default;
};

struct EffectResidencyTransition {
  std::string effect_id;
  bool ready = false;
  bool operator==(const EffectResidencyTransition&) const = default;
};

// Effect id to the last projected readiness; connection thread only.
using EffectStateTable = std::unordered_map<std::string, bool>;

// Any thread: {"type":"drum-kit-state","kitId","state":{"status":"ready"|"error"}} with
// "reason" appended for an error that has one.
payload::Payload drum_kit_state_event(std::string_view kit_id, bool ready,
                                      const std::optional<payload::Payload>& reason);

// The last reported readiness and error code of each drum kit of one connection, shared
// by the connection thread (projections) and the drum-kit preparation thread
// (publications). Each operation holds the mutex for its whole run, including the
// hand-over to the outgoing queue: the history's mutex comes before the queue's.
class KitStateHistory {
 public:
  // Drum-kit preparation thread: reports the kit ready unless it is recorded ready.
  // `outbound` is the connection's outgoing queue (anything with
  // `bool publish(payload::Payload)`). False when the queue refused the event, which is
  // then not recorded.
  template <class Outbound>
  bool publish_ready(std::string_view kit_id, Outbound& outbound) {
    std::lock_guard lock(mutex_);
    if (auto it = states_.find(std::string(kit_id)); it != states_.end() && it->second) return true;
    if (!outbound.publish(drum_kit_state_event(kit_id, true, std::nullopt))) return false;
    states_[std::string(kit_id)] = true;
    errors_.erase(std::string(kit_id));
    return true;
  }

  // Drum-kit preparation thread: reports a preparation failure with its code and reason
  // unless the kit is recorded not ready with the same code. False when the queue
  // refused the event, which is then not recorded.
  template <class Outbound>
  bool publish_error(std::string_view kit_id, std::string_view code, payload::Payload reason,
                     Outbound& outbound) {
    std::lock_guard lock(mutex_);
    const std::string kit(kit_id);
    if (auto it = states_.find(kit); it != states_.end() && !it->second) {
      if (auto e = errors_.find(kit); e != errors_.end() && e->second == code) return true;
    }
    if (!outbound.publish(drum_kit_state_event(kit_id, false, std::move(reason)))) return false;
    states_[kit] = false;
    errors_[kit] = std::string(code);
    return true;
  }

  // Connection thread: projects the readiness of the kits the program needs; gives the
  // kits whose readiness changed or was never recorded, in no defined order.
  std::vector<KitResidencyTransition> project(const std::vector<KitAssetRequirements>& kits,
                                              const std::vector<std::string>& unprepared,
                                              const AssetAliases& aliases);

  // Any thread: the recorded readiness of a kit, none when nothing is recorded.
  std::optional<bool> recorded(std::string_view kit_id) const;
  // Any thread: the recorded error code of a kit, none when there is none.
  std::optional<std::string> recorded_error(std::string_view kit_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, bool> states_;
  std::unordered_map<std::string, std::string> errors_;
};

// Connection thread: the effect projection over the store's effect-state table.
std::vector<EffectResidencyTransition> project(EffectStateTable& table,
                                               const std::vector<EffectAssetRequirements>& effects,
                                               const std::vector<std::string>& unprepared,
                                               const AssetAliases& aliases);

}  // namespace tarvik_engine_host::asset_transition
