/*
 * Works out whether each needed kit or effect has its assets registered, and gives only the states
 * that differ from the last recorded ones. Both projections run through project_states; kits keep
 * their record in KitStateHistory behind a mutex, while effects use a table owned by the caller.
 * An id starts as ready, and a missing asset or a mention in `unprepared` makes it not ready.
 */
#include "asset_transition.hpp"

#include <algorithm>

namespace tarvik_engine_host::asset_transition {

namespace {

// Steps shared by both projections: readiness of every needed id (requirements of one id
// merged), the transitions against `recorded`, which the projection then replaces.
template <class Requirements>
std::vector<std::pair<std::string, bool>> project_states(std::unordered_map<std::string, bool>& recorded,
                                                         const std::vector<Requirements>& needed,
                                                         const std::vector<std::string>& unprepared,
                                                         const AssetAliases& aliases,
                                                         std::string Requirements::*id) {
  std::unordered_map<std::string, bool> projected;
  std::vector<std::string> order;  // first appearance, for a stable result
  for (const auto& r : needed) {
    // An id that needs no assets stays ready. When an id appears twice, the first result is kept
    // and can only turn false: a missing asset in one appearance outweighs a complete list in the
    // other.
    auto [it, inserted] = projected.try_emplace(r.*id, true);
    if (inserted) order.push_back(r.*id);
    for (const auto& asset : r.assets) {
      if (!aliases.contains(asset)) it->second = false;
    }
  }
  // One lookup per unprepared id (a scan of `unprepared` per name would be quadratic).
  for (const auto& name : unprepared) {
    // Names that nothing needs are skipped, so they add no state.
    if (auto it = projected.find(name); it != projected.end()) it->second = false;
  }
  std::vector<std::pair<std::string, bool>> transitions;
  for (const auto& name : order) {
    const bool ready = projected.at(name);
    auto it = recorded.find(name);
    // With A recorded ready, and A ready and B not ready now, only (B, false) is given.
    if (it == recorded.end() || it->second != ready) transitions.emplace_back(name, ready);
  }
  // Replaced whole, after the comparison has used the old record. An id that is no longer needed
  // is forgotten, so it is given again when it returns, even with the same readiness.
  recorded = std::move(projected);
  return transitions;
}

}  // namespace

payload::Payload drum_kit_state_event(std::string_view kit_id, bool ready,
                                      const std::optional<payload::Payload>& reason) {
  payload::Payload event = payload::Payload::object({});
  event.push("type", payload::Payload("drum-kit-state"));
  event.push("kitId", payload::Payload(kit_id));
  event.push("state", payload::Payload::object({{"status", payload::Payload(ready ? "ready" : "error")}}));
  // A reason passed along with a ready state is left out.
  if (!ready && reason) event.push("reason", *reason);
  return event;
}

std::vector<KitResidencyTransition> KitStateHistory::project(const std::vector<KitAssetRequirements>& kits,
                                                             const std::vector<std::string>& unprepared,
                                                             const AssetAliases& aliases) {
  // Held throughout so that states_ and errors_ change together as seen by the publishing thread.
  std::lock_guard lock(mutex_);
  auto changed = project_states(states_, kits, unprepared, aliases, &KitAssetRequirements::kit_id);
  std::vector<KitResidencyTransition> out;
  out.reserve(changed.size());
  for (auto& [kit, ready] : changed) {
    // A changed readiness makes the old error code stale; a kit that stays not ready keeps its
    // code. The erase comes first because the next line moves the name away.
    errors_.erase(kit);
    out.push_back({std::move(kit), ready});
  }
  // Drops codes of kits the projection has just forgotten, so no code outlives its state.
  std::erase_if(errors_, [&](const auto& e) { return !states_.contains(e.first); });
  return out;
}

std::optional<bool> KitStateHistory::recorded(std::string_view kit_id) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(std::string(kit_id));
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> KitStateHistory::recorded_error(std::string_view kit_id) const {
  std::lock_guard lock(mutex_);
  auto it = errors_.find(std::string(kit_id));
  if (it == errors_.end()) return std::nullopt;
  return it->second;
}

std::vector<EffectResidencyTransition> project(EffectStateTable& table,
                                               const std::vector<EffectAssetRequirements>& effects,
                                               const std::vector<std::string>& unprepared,
                                               const AssetAliases& aliases) {
  auto changed = project_states(table, effects, unprepared, aliases, &EffectAssetRequirements::effect_id);
  std::vector<EffectResidencyTransition> out;
  out.reserve(changed.size());
  for (auto& [effect, ready] : changed) out.push_back({std::move(effect), ready});
  return out;
}

}  // namespace tarvik_engine_host::asset_transition
