// What the amp and cabinet residences share (connection thread): entries keyed by amp
// stage that follow the stage bindings of each installed program, and the moves of an
// entry between pending, loaded and refused while it settles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "amp_stage_spec.hpp"
#include "host_notice.hpp"

namespace tarvik_engine_host::residence_entries {

using amp_stage_spec::AmpStageKey;

enum class EntryState : std::uint8_t { Pending, Loaded, Refused };

// Connection thread: binds the program's buses to `entries`. A binding takes part when
// `asset_of(bus key, binding)` gives the id of the asset it names (a non-empty string; null
// leaves the binding out). Its (bus key, stage id) entry is made when missing (slot from
// `make_slot()`, both ids, pending); an entry naming another asset takes both ids and is
// pending and unreported again, its slot keeping what it holds until the next settle; the
// same asset only takes the new effect id. `bound(bus, binding, entry)` then runs.
// Entries no binding took part for are handed to `removed(entry)` and erased.
template <class Entry, class AssetOf, class MakeSlot, class Bound, class Removed>
void bind_entries(std::map<AmpStageKey, Entry>& entries, std::string Entry::*asset,
                  std::span<const amp_stage_spec::AmpBusRef> buses, AssetOf asset_of, MakeSlot make_slot,
                  Bound bound, Removed removed) {
  std::set<AmpStageKey> live;
  for (const amp_stage_spec::AmpBusRef& bus : buses) {
    for (effect_bus_spec::AmpStageBinding& binding : bus.bindings) {
      const std::string* asset_id = asset_of(bus.bus_key, binding);
      if (asset_id == nullptr || asset_id->empty()) continue;
      const AmpStageKey key{bus.bus_key, binding.stage_id};
      auto [it, created] = entries.try_emplace(key);
      Entry& entry = it->second;
      entry.effect_id = binding.effect_id;
      if (created) {
        entry.slot = make_slot();
        entry.*asset = *asset_id;
      } else if (entry.*asset != *asset_id) {
        entry.*asset = *asset_id;
        entry.state = EntryState::Pending;
        entry.refusal.reset();
        entry.notified = false;
      }
      bound(bus, binding, entry);
      live.insert(key);
    }
  }
  std::erase_if(entries, [&](auto& kv) {
    if (live.contains(kv.first)) return false;
    removed(kv.second);
    return true;
  });
}

// Connection thread, settling an entry whose asset is not resident: true the first time
// (the caller empties the slot and reports it), false after that until the entry names
// another asset. The entry stays pending.
template <class Entry>
bool first_not_resident(Entry& entry) {
  if (entry.notified) return false;
  entry.notified = true;
  return true;
}

// Connection thread: the entry's asset was refused; reported, not retried until the
// entry names another asset.
template <class Entry, class Refusal>
void refuse(Entry& entry, Refusal refusal) {
  entry.state = EntryState::Refused;
  entry.refusal.emplace(std::move(refusal));
  entry.notified = true;
}

// Connection thread: the entry's asset is published in its slot.
template <class Entry>
void load(Entry& entry) {
  entry.state = EntryState::Loaded;
  entry.refusal.reset();
  entry.notified = false;
}

// A residence notice: the code, message and diagnostic line with the details
// "effectId" and the asset's key (`asset_key`, "modelId" or "cabIrId"), in that order.
inline host_notice::HostNotice notice(std::string code, std::string message, std::string line,
                                      const std::string& effect_id, std::string_view asset_key,
                                      const std::string& asset_id) {
  host_notice::HostNotice made{std::move(code), {}, std::move(message), std::move(line)};
  made = host_notice::HostNotice::detail_str(std::move(made), "effectId", effect_id);
  return host_notice::HostNotice::detail_str(std::move(made), std::string(asset_key), asset_id);
}

}  // namespace tarvik_engine_host::residence_entries
