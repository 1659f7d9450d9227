/*
 * Works out what the page must be told after an engine call, by comparing what the session mirror
 * needs, what the installer has prepared and what the page last heard. refresh_program runs the
 * installer first, because the prepared and unprepared lists it reads afterwards describe that
 * result. The store's own transitions come first; three further passes add changes of reason or
 * rate, each skipping effects already listed. ReportMaps carries the state between refreshes: the
 * passes read it, the event loop then overwrites it, and entries of effects no longer required are
 * dropped.
 */
#include "link_frames.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "drum_kits.hpp"
#include "request_error.hpp"

namespace tarvik_engine_host::link_frames {

using asset_residency::AssetKind;
using payload::Payload;
using tarvik_amp::amp_core::AmpModelRefusal;

namespace {

// A missing member and one of another type both give null, so callers need a single check for
// either.
const std::string* text_member(const Payload& object, std::string_view key) {
  const Payload* member = object.get(key);
  return member != nullptr ? member->as_string() : nullptr;
}

const payload::Array* array_member(const Payload& object, std::string_view key) {
  const Payload* member = object.get(key);
  return member != nullptr ? member->as_array() : nullptr;
}

// Lookups built once per refresh, so that the bookkeeping stays linear in the number of
// effects (a scan of one list inside a loop over another is quadratic).
using IdSet = std::unordered_set<std::string_view>;

// The set holds views of the ids, not copies: the vector passed in must outlive the set and stay
// unchanged while it is used. The other overloads and the two indexes below follow the same rule.
IdSet ids_of(const std::vector<EffectAssetRequirements>& requirements) {
  IdSet ids;
  ids.reserve(requirements.size());
  for (const auto& r : requirements) ids.insert(r.effect_id);
  return ids;
}

IdSet ids_of(const std::vector<UnpreparedAmpEffect>& unprepared) {
  IdSet ids;
  ids.reserve(unprepared.size());
  for (const auto& u : unprepared) ids.insert(u.effect_id);
  return ids;
}

IdSet ids_of(const std::vector<EffectResidencyTransition>& transitions) {
  IdSet ids;
  ids.reserve(transitions.size());
  for (const auto& t : transitions) ids.insert(t.effect_id);
  return ids;
}

// The first prepared entry of each effect id.
std::unordered_map<std::string_view, const PreparedAmpEffect*> index_of(const std::vector<PreparedAmpEffect>& prepared) {
  std::unordered_map<std::string_view, const PreparedAmpEffect*> index;
  index.reserve(prepared.size());
  // try_emplace leaves an existing key alone, which is what makes the first entry win when an id
  // occurs twice.
  for (const auto& p : prepared) index.try_emplace(p.effect_id, &p);
  return index;
}

// The first refusal of each effect id.
std::unordered_map<std::string_view, const AmpModelRefusal*> refusals_of(const std::vector<UnpreparedAmpEffect>& unprepared) {
  std::unordered_map<std::string_view, const AmpModelRefusal*> index;
  index.reserve(unprepared.size());
  for (const auto& u : unprepared) {
    // An entry without a refusal is left out, so a lookup gives null both for it and for an effect
    // that is not listed at all.
    if (u.refusal) index.try_emplace(u.effect_id, &*u.refusal);
  }
  return index;
}

// The mapped type must be a pointer, since null is the answer for an absent key.
template <class Map>
auto found_or_null(const Map& map, std::string_view key) -> typename Map::mapped_type {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

std::vector<EffectAssetRequirements> asset_requirements(const Payload& mirror) {
  std::vector<EffectAssetRequirements> out;
  const payload::Array* tracks = array_member(mirror, "tracks");
  if (tracks == nullptr) return out;
  for (const Payload& track : *tracks) {
    if (!track.is_object()) continue;
    const payload::Array* effects = array_member(track, "effects");
    if (effects == nullptr) continue;
    for (const Payload& effect : *effects) {
      if (!effect.is_object()) continue;
      const std::string* type = text_member(effect, "type");
      const std::string* effect_id = text_member(effect, "effectId");
      const Payload* params = effect.get("params");
      // An effect that is malformed or of another type is skipped on its own; the rest of the
      // track is still read.
      if (type == nullptr || *type != "neural-amp" || effect_id == nullptr || params == nullptr ||
          !params->is_object()) {
        continue;
      }
      EffectAssetRequirements requirement{*effect_id, {}};
      if (const std::string* model = text_member(*params, "modelId"); model != nullptr && !model->empty()) {
        requirement.assets.emplace_back(AssetKind::NamModel, *model);
      }
      if (const std::string* cab = text_member(*params, "cabIrId"); cab != nullptr && !cab->empty()) {
        requirement.assets.emplace_back(AssetKind::CabIr, *cab);
      }
      // An effect with neither id needs no asset and is left out. For example, modelId "m1" with
      // an empty cabIrId gives one NamModel asset, while two empty ids give no entry, and
      // refresh_program then forgets what it had reported for that effect.
      if (!requirement.assets.empty()) out.push_back(std::move(requirement));
    }
  }
  return out;
}

std::vector<KitAssetRequirements> kit_asset_requirements(const Payload& mirror) {
  std::vector<KitAssetRequirements> out;
  const drum_kits::DrumCatalogue* catalogue = drum_kits::catalogue();
  const payload::Array* tracks = array_member(mirror, "tracks");
  if (catalogue == nullptr || tracks == nullptr) return out;
  for (const Payload& track : *tracks) {
    auto choice = catalogue->kit_for_track(track);
    // A track for which the catalogue gives no kit adds nothing.
    if (!choice || choice->kit == nullptr) continue;
    KitAssetRequirements requirement{choice->kit->id, {}};
    for (const std::string& sample : choice->kit->sample_asset_ids) {
      requirement.assets.emplace_back(AssetKind::DrumSample, sample);
    }
    // Entries are not merged: two tracks with the same kit give two entries with the same id.
    // Unlike an effect without assets, a kit without samples is still listed.
    out.push_back(std::move(requirement));
  }
  return out;
}

// Finds effects that stay failed while the reason changes. If the page last heard code "a" and the
// refusal now carries "b", the effect is announced again as not ready; with "a" both times nothing
// is added.
std::vector<EffectResidencyTransition> reason_only_transitions(const ReportMaps& reports,
                                                               const std::vector<EffectAssetRequirements>& required_,
                                                               const std::vector<EffectResidencyTransition>& so_far,
                                                               const std::vector<UnpreparedAmpEffect>& unprepared) {
  const IdSet required_ids = ids_of(required_);
  IdSet seen = ids_of(so_far);
  std::vector<EffectResidencyTransition> out;
  for (const UnpreparedAmpEffect& u : unprepared) {
    if (!u.refusal || !required_ids.contains(u.effect_id)) continue;
    auto reported = reports.reasons.find(u.effect_id);
    // An effect with no record is left alone here, as there is no earlier report to differ from.
    if (reported == reports.reasons.end()) continue;
    // A record without a code differs from every code, so an effect last reported without a reason
    // is announced once a refusal exists.
    if (reported->second == std::optional<std::string>(std::string(u.refusal->code()))) continue;
    // One insert does two jobs: it skips effects already in `so_far` and repeated ids within this
    // list.
    if (!seen.insert(u.effect_id).second) continue;
    out.push_back({u.effect_id, false});
  }
  return out;
}

// Finds ready effects whose loaded model now has another native rate: a reported 48000 against a
// prepared 44100 gives a new ready transition. A record without a rate also counts as different.
std::vector<EffectResidencyTransition> rate_only_transitions(const ReportMaps& reports,
                                                             const std::vector<EffectAssetRequirements>& required_,
                                                             const std::vector<EffectResidencyTransition>& so_far,
                                                             const std::vector<UnpreparedAmpEffect>& unprepared,
                                                             const std::vector<PreparedAmpEffect>& prepared) {
  const IdSet required_ids = ids_of(required_);
  const IdSet unprepared_ids = ids_of(unprepared);
  IdSet seen = ids_of(so_far);
  std::vector<EffectResidencyTransition> out;
  for (const PreparedAmpEffect& p : prepared) {
    // An effect found in both lists counts as unprepared, so it is not announced as ready here.
    if (!required_ids.contains(p.effect_id) || unprepared_ids.contains(p.effect_id)) continue;
    auto reported = reports.rates.find(p.effect_id);
    if (reported == reports.rates.end() || reported->second == std::optional<double>(p.native_sample_rate)) continue;
    if (!seen.insert(p.effect_id).second) continue;
    out.push_back({p.effect_id, true});
  }
  return out;
}

// Covers the case the prepared list cannot show: a rate was reported, but the effect is now
// neither prepared nor unprepared. It therefore walks the reported rates, and its results come in
// effect id order. The resulting ready event carries no rate, and recording that absence keeps the
// next refresh from repeating it.
std::vector<EffectResidencyTransition> rate_loss_transitions(const ReportMaps& reports,
                                                             const std::vector<EffectResidencyTransition>& so_far,
                                                             const std::vector<UnpreparedAmpEffect>& unprepared,
                                                             const std::vector<PreparedAmpEffect>& prepared) {
  const IdSet unprepared_ids = ids_of(unprepared);
  const auto prepared_index = index_of(prepared);
  IdSet seen = ids_of(so_far);
  std::vector<EffectResidencyTransition> out;
  for (const auto& [effect, rate] : reports.rates) {
    if (!rate || prepared_index.contains(effect) || unprepared_ids.contains(effect)) continue;
    if (!seen.insert(effect).second) continue;
    out.push_back({effect, true});
  }
  return out;
}

Payload effect_device_state_event(const EffectResidencyTransition& transition,
                                  const std::optional<AmpModelRefusal>& refusal,
                                  std::optional<double> native_sample_rate) {
  Payload event = Payload::object({{"type", "effect-device-state"},
                                   {"effectId", transition.effect_id},
                                   {"state", transition.ready ? "ready" : "failed"}});
  // Rate and reason exclude each other: a rate given with a failed transition, or a refusal given
  // with a ready one, is ignored.
  if (transition.ready && native_sample_rate) event.push("nativeSampleRate", *native_sample_rate);
  if (!transition.ready && refusal) {
    Payload reason = Payload::object({{"code", refusal->code()}, {"message", refusal->message()}});
    auto details = refusal->details();
    if (!details.empty()) {
      Payload object = Payload::object({});
      for (auto& [key, value] : details) object.push(std::move(key), value);
      reason.push("details", std::move(object));
    }
    event.push("reason", std::move(reason));
  }
  return event;
}

Payload output_sample_rate_changed_event() { return Payload::object({{"type", "output-sample-rate-changed"}}); }

Events refresh_program(const Payload* mirror, RefreshInstaller* installer, asset_residency::AssetResidencyStore& assets,
                       ReportMaps& reports, bool parameters_only) {
  Events events;
  // Returning here leaves `reports` untouched, so what the page last heard is kept.
  if (mirror == nullptr) return events;

  if (installer != nullptr) {
    const InstallReport installed = installer->install_with_graph(*mirror, parameters_only);
    // A graph failure is reported by a full refresh only, whereas rate refusals are reported by
    // both kinds.
    if (!parameters_only && installed.graph_error) {
      events.push_back(request_error::engine_error_event(transport_clock::HostError::message(*installed.graph_error)));
    }
    for (const derive_edges::SourceRateRefusal& refusal : installed.rate_refusals) {
      events.push_back(derive_edges::rate_refused_event(refusal));
    }
    const SettleReport settled = installer->settle_amp_stages(assets, parameters_only);
    for (const host_notice::HostNotice& notice : settled.notices) events.push_back(host_notice::notice_event(notice));
    // Settling changed something, so the program is installed once more, with parameters only. The
    // report of this second pass is dropped, so it adds no events to those of the first.
    if (settled.changed) (void)installer->install_with_graph(*mirror, true);
    if (!parameters_only) installer->schedule_drum_kits(*mirror, assets);
  }
  // A parameters-only refresh ends before any readiness is compared and leaves the report maps as
  // they were.
  if (parameters_only) return events;

  const std::vector<EffectAssetRequirements> requirements = asset_requirements(*mirror);
  const std::vector<UnpreparedAmpEffect> unprepared =
      installer != nullptr ? installer->unprepared_amp_effects() : std::vector<UnpreparedAmpEffect>{};
  const std::vector<PreparedAmpEffect> prepared =
      installer != nullptr ? installer->prepared_amp_effects() : std::vector<PreparedAmpEffect>{};
  std::vector<std::string> unprepared_ids;
  for (const UnpreparedAmpEffect& u : unprepared) unprepared_ids.push_back(u.effect_id);

  std::vector<EffectResidencyTransition> transitions = assets.project_effect_states(requirements, unprepared_ids);
  // The pass returns its own vector before the loop starts, so appending to `transitions`, which
  // was also its input, is sound. The order matters: each later pass must see what the earlier
  // ones added, or an effect could be announced twice.
  for (auto& t : reason_only_transitions(reports, requirements, transitions, unprepared)) transitions.push_back(t);
  for (auto& t : rate_only_transitions(reports, requirements, transitions, unprepared, prepared)) {
    transitions.push_back(t);
  }
  for (auto& t : rate_loss_transitions(reports, transitions, unprepared, prepared)) transitions.push_back(t);

  // Both indexes point into `unprepared` and `prepared`, which are const and live until the
  // function returns.
  const auto refusals = refusals_of(unprepared);
  const auto prepared_index = index_of(prepared);
  for (const EffectResidencyTransition& transition : transitions) {
    const AmpModelRefusal* refusal = found_or_null(refusals, transition.effect_id);
    std::optional<double> rate;
    if (transition.ready) {
      if (const PreparedAmpEffect* p = found_or_null(prepared_index, transition.effect_id)) rate = p->native_sample_rate;
    }
    std::optional<std::string> code;
    if (!transition.ready && refusal != nullptr) code = std::string(refusal->code());
    // Both records are overwritten on every transition: a failure clears the rate and a ready
    // state clears the code. After a failure with code "a" the maps hold "a" and no rate, so the
    // same refusal adds no reason-only transition next time.
    reports.reasons[transition.effect_id] = code;
    reports.rates[transition.effect_id] = rate;
    events.push_back(effect_device_state_event(
        transition, refusal != nullptr ? std::optional<AmpModelRefusal>(*refusal) : std::nullopt, rate));
  }
  // Pruning comes after the loop because the loop may write entries for effects that are not
  // required; it also keeps the maps from growing as effects come and go.
  const IdSet required_ids = ids_of(requirements);
  std::erase_if(reports.reasons, [&](const auto& entry) { return !required_ids.contains(entry.first); });
  std::erase_if(reports.rates, [&](const auto& entry) { return !required_ids.contains(entry.first); });

  const std::vector<KitAssetRequirements> kits = kit_asset_requirements(*mirror);
  std::vector<std::string> unprepared_kits;
  if (installer != nullptr) {
    unprepared_kits = installer->unprepared_drum_kits();
  } else {
    // Without an installer every required kit is passed as unprepared, whereas the effect list is
    // empty in that case.
    for (const KitAssetRequirements& kit : kits) unprepared_kits.push_back(kit.kit_id);
  }
  for (const auto& kit : assets.project_kit_states(kits, unprepared_kits)) {
    events.push_back(asset_transition::drum_kit_state_event(kit.kit_id, kit.ready, std::nullopt));
  }
  return events;
}

}  // namespace tarvik_engine_host::link_frames
