#include "cab_link.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tarvik_engine_host::cab_link {
namespace {

using cab_stage::residence::CabIrSlot;
using host_notice::HostNotice;

HostNotice cab_notice(std::string code, std::string message, std::string line, const CabEntry& entry) {
  HostNotice notice{std::move(code), {}, std::move(message), std::move(line)};
  notice = HostNotice::detail_str(std::move(notice), "effectId", entry.effect_id);
  return HostNotice::detail_str(std::move(notice), "cabIrId", entry.cab_ir_id);
}

HostNotice not_resident(const CabEntry& entry) {
  return cab_notice("cab-ir-not-resident", "cab impulse response '" + entry.cab_ir_id + "' is not resident",
                    "engine-host: neural amp '" + entry.effect_id + "' names cab impulse response '" +
                        entry.cab_ir_id +
                        "', which is not resident; the cabinet renders dry and the rest of its chain still "
                        "runs (#4478)",
                    entry);
}

HostNotice refused(const CabEntry& entry, const cab_ir::CabIrLoadRefusal& refusal) {
  const std::string code(refusal.code());
  const std::string text = refusal.message();
  return cab_notice(code, text,
                    "engine-host: neural amp '" + entry.effect_id + "' was refused its cab impulse response '" +
                        entry.cab_ir_id + "' (" + code + "): " + text +
                        "; the cabinet renders dry and the rest of its chain still runs (#4478)",
                    entry);
}

// The stage's cabinet settings from what its slot holds.
void apply_cab_settings(amp_stage_spec::CabSettings& cab, const cab_stage::residence::Item& item) {
  if (!item) {
    cab.gain = 1.0F;
    cab.layout = 2;
    cab.active = false;
    return;
  }
  const std::uint8_t layout = item->ir.kernel && item->ir.kernel->stereo() ? 1 : 0;
  const double level = cab.cab_level_db.value_or(0.0);
  if (!std::isfinite(level)) {
    cab.gain = 1.0F;
    cab.layout = layout;
    cab.active = false;
    return;
  }
  const double normal = cab.cab_normalize ? static_cast<double>(item->normalization_gain) : 1.0;
  const auto gain = static_cast<float>(std::pow(10.0, std::clamp(level, -12.0, 12.0) / 20.0) * normal);
  if (std::isfinite(gain)) {
    cab.gain = gain;
    cab.layout = layout;
    cab.active = cab.cab_enabled;
  } else {
    cab.gain = 1.0F;
    cab.layout = layout;
    cab.active = false;
  }
}

}  // namespace

void CabResidence::bind(std::span<const amp_stage_spec::AmpBusRef> buses, std::span<const AmpStageKey> cab_bypassed) {
  std::set<AmpStageKey> live;
  for (const amp_stage_spec::AmpBusRef& bus : buses) {
    for (effect_bus_spec::AmpStageBinding& binding : bus.bindings) {
      if (binding.cab_ir_id.empty()) continue;
      const AmpStageKey key{bus.bus_key, binding.stage_id};
      if (std::find(cab_bypassed.begin(), cab_bypassed.end(), key) != cab_bypassed.end()) continue;
      auto [it, created] = entries_.try_emplace(key);
      CabEntry& entry = it->second;
      if (created) {
        entry.slot = std::make_shared<CabIrSlot>(generation_floor_, rate_);
        if (generation_floor_ < std::numeric_limits<std::uint64_t>::max()) ++generation_floor_;
        entry.effect_id = binding.effect_id;
        entry.cab_ir_id = binding.cab_ir_id;
      } else if (entry.cab_ir_id == binding.cab_ir_id) {
        entry.effect_id = binding.effect_id;
      } else {
        entry.effect_id = binding.effect_id;
        entry.cab_ir_id = binding.cab_ir_id;
        entry.state = CabEntry::State::Pending;
        entry.refusal.reset();
        entry.notified = false;
      }
      binding.cab_slot = entry.slot;
      const auto [generation, item] = entry.slot->current();
      (void)generation;
      for (const amp_stage_spec::AmpStageRef& stage : bus.stages) {
        if (stage.stage_id == binding.stage_id && stage.settings != nullptr) {
          apply_cab_settings(stage.settings->cab, item);
        }
      }
      live.insert(key);
    }
  }
  std::erase_if(entries_, [&](const auto& kv) { return !live.contains(kv.first); });
}

Settled CabResidence::settle(const resident_amp_assets::ResidentAmpAssets& store,
                             const convolution::prepare::FftPlan* plan, bool emit) {
  Settled settled;
  if (plan == nullptr) return settled;
  for (auto& [key, entry] : entries_) {
    if (entry.state != CabEntry::State::Pending) continue;
    const auto held = store.cab_ir(entry.cab_ir_id);
    if (!held) {
      if (!entry.notified) {
        entry.notified = true;
        entry.slot->publish(nullptr);
        settled.changed = true;
        if (emit) settled.notices.push_back(not_resident(entry));
      }
      continue;
    }
    // Registration always decodes a cabinet response; one without audio waits.
    if (!*held) continue;
    auto prepared = cab_ir::prepare_cab_ir(*plan, rate_, **held);
    std::optional<cab_ir::CabIrLoadRefusal> refusal;
    if (!prepared) {
      refusal.emplace(prepared.error());
    } else if ((*prepared)->ir.rate != entry.slot->rate()) {
      refusal.emplace(cab_ir::CabIrLoadRefusal::RateMismatch{(*prepared)->ir.rate, entry.slot->rate()});
    }
    settled.changed = true;
    if (refusal) {
      entry.slot->publish(nullptr);
      entry.state = CabEntry::State::Refused;
      entry.notified = true;
      if (emit) settled.notices.push_back(refused(entry, *refusal));
      entry.refusal = std::move(refusal);
    } else {
      entry.slot->publish(std::move(*prepared));
      entry.state = CabEntry::State::Loaded;
      entry.refusal.reset();
      entry.notified = false;
    }
  }
  return settled;
}

void CabResidence::clear(std::uint32_t rate) {
  for (const auto& [key, entry] : entries_) {
    const std::uint64_t reached = entry.slot->generation();
    if (reached < std::numeric_limits<std::uint64_t>::max()) {
      generation_floor_ = std::max(generation_floor_, reached + 1);
    }
  }
  entries_.clear();
  rate_ = rate;
}

const CabEntry* CabResidence::entry(AmpStageKey key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace tarvik_engine_host::cab_link
