/*
 * Keeps one entry per amp stage that names a cabinet response and moves it from pending to loaded
 * or refused. Binding ties stages to slots and derives their settings from what the slots already
 * hold; settling then prepares pending responses and publishes them through those slots. Entries
 * that go away leave two things behind: a raised generation floor for later slots, and their
 * responses, parked in an orphan list. That list is swept at the next bind, settle or clear, so
 * the last reference is dropped here.
 */
#include "cab_link.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvik_engine_host::cab_link {
namespace {

using cab_stage::residence::CabIrSlot;
using host_notice::HostNotice;

HostNotice not_resident(const CabEntry& entry) {
  return residence_entries::notice(
      "cab-ir-not-resident", "cab impulse response '" + entry.cab_ir_id + "' is not resident",
      "engine-host: neural amp '" + entry.effect_id + "' names cab impulse response '" + entry.cab_ir_id +
          "', which is not resident; the cabinet renders dry and the rest of its chain still runs (#4478)",
      entry.effect_id, "cabIrId", entry.cab_ir_id);
}

HostNotice refused(const CabEntry& entry, const cab_ir::CabIrLoadRefusal& refusal) {
  const std::string code(refusal.code());
  const std::string text = refusal.message();
  return residence_entries::notice(code, text,
                                   "engine-host: neural amp '" + entry.effect_id +
                                       "' was refused its cab impulse response '" + entry.cab_ir_id + "' (" + code +
                                       "): " + text +
                                       "; the cabinet renders dry and the rest of its chain still runs (#4478)",
                                   entry.effect_id, "cabIrId", entry.cab_ir_id);
}

// The stage's cabinet settings from what its slot holds.
void apply_cab_settings(amp_stage_spec::CabSettings& cab, const cab_stage::residence::Item& item) {
  // Layout is 2 without a response, 0 for a mono kernel and 1 for a stereo one.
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
  // The level is limited to 12 dB either way before conversion: 20 dB is treated as 12 dB, about
  // 3.98, and with a normalisation gain of 0.2 the result is about 0.8.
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
  release_unheld();
  residence_entries::bind_entries(
      entries_, &CabEntry::cab_ir_id, buses,
      [&](std::uint64_t bus_key, const effect_bus_spec::AmpStageBinding& binding) -> const std::string* {
        const bool bypassed = std::find(cab_bypassed.begin(), cab_bypassed.end(),
                                        AmpStageKey{bus_key, binding.stage_id}) != cab_bypassed.end();
        return bypassed ? nullptr : &binding.cab_ir_id;
      },
      [&] {
        auto slot = std::make_shared<CabIrSlot>(generation_floor_, rate_);
        // Each new slot starts at the floor and moves it on by one, so two slots made in a row
        // start at different generations; at the maximum it stays put instead of wrapping to 0.
        if (generation_floor_ < std::numeric_limits<std::uint64_t>::max()) ++generation_floor_;
        return slot;
      },
      [&](const amp_stage_spec::AmpBusRef& bus, effect_bus_spec::AmpStageBinding& binding, CabEntry& entry) {
        binding.cab_slot = entry.slot;
        // A slot that already holds a response makes its stage active at once if enabled; a new
        // slot is empty, so its stage starts inactive.
        const cab_stage::residence::Item item = entry.slot->current().second;
        for (const amp_stage_spec::AmpStageRef& stage : bus.stages) {
          if (stage.stage_id == binding.stage_id && stage.settings != nullptr) {
            apply_cab_settings(stage.settings->cab, item);
          }
        }
      },
      [&](const CabEntry& entry) { let_go(entry); });
}

Settled CabResidence::settle(const resident_amp_assets::ResidentAmpAssets& store,
                             const convolution::prepare::FftPlan* plan, bool emit) {
  Settled settled;
  if (plan == nullptr) return settled;
  release_unheld();
  for (auto& [key, entry] : entries_) {
    if (entry.state != CabEntry::State::Pending) continue;
    const auto held = store.cab_ir(entry.cab_ir_id);
    if (!held) {
      // The entry is not refused here, so a response that becomes resident later can still be
      // loaded by another settle.
      if (residence_entries::first_not_resident(entry)) {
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
      // Slots are made with rate_ and clear drops them when it changes, so this guards that
      // agreement before anything is published.
      refusal.emplace(cab_ir::CabIrLoadRefusal::RateMismatch{(*prepared)->ir.rate, entry.slot->rate()});
    }
    settled.changed = true;
    if (refusal) {
      entry.slot->publish(nullptr);
      // The notice is built before the refusal is moved into the entry on the next line.
      if (emit) settled.notices.push_back(refused(entry, *refusal));
      residence_entries::refuse(entry, std::move(*refusal));
    } else {
      entry.slot->publish(std::move(*prepared));
      residence_entries::load(entry);
    }
  }
  return settled;
}

void CabResidence::clear(std::uint32_t rate) {
  // Responses are collected while the entries still own their slots. Sweeping after the erase lets
  // those whose slot has just died go at once.
  for (const auto& [key, entry] : entries_) let_go(entry);
  entries_.clear();
  release_unheld();
  rate_ = rate;
}

void CabResidence::let_go(const CabEntry& entry) {
  const std::uint64_t reached = entry.slot->generation();
  if (reached < std::numeric_limits<std::uint64_t>::max()) {
    // A slot that reached generation 7 lifts a floor of 3 to 8, while a floor already at 10 stays.
    generation_floor_ = std::max(generation_floor_, reached + 1);
  }
  for (cab_stage::residence::Item& item : entry.slot->items()) {
    // A response may be listed only once: a second reference in this list would keep its count
    // above 1, and the sweep would never free it.
    if (std::find(orphans_.begin(), orphans_.end(), item) == orphans_.end()) orphans_.push_back(std::move(item));
  }
}

void CabResidence::release_unheld() {
  // A count of 1 means neither a slot nor the audio side (a stage's response, a
  // convolver's kernel, a parked kernel) holds the response any more.
  std::erase_if(orphans_, [](const cab_stage::residence::Item& item) { return item.use_count() == 1; });
}

const CabEntry* CabResidence::entry(AmpStageKey key) const {
  const auto it = entries_.find(key);
  // The pointer stays valid while other entries come and go, as map nodes do not move, but ends
  // when bind or clear removes this entry.
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace tarvik_engine_host::cab_link
