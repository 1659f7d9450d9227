/*
 * Keeps one entry per amp stage key and takes it from pending to loaded or refused. `bind` matches
 * the entries to the program's stages and hands out their slots, `settle` then loads the models of
 * pending entries into those slots, and the two listings report the outcome per effect id. A
 * loudness learned in `settle` is only stored and flagged as a change; the gains take it up when
 * `bind` next levels the stage. The generation floor outlives the entries, so new slots start past
 * removed ones.
 */
#include "amp_link.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace tarvik_engine_host::amp_link {
namespace {

using host_notice::HostNotice;

HostNotice not_resident(const AmpEntry& entry) {
  return residence_entries::notice(
      "amp-model-not-resident", "amp model '" + entry.model_id + "' is not resident",
      "engine-host: neural amp names model '" + entry.model_id +
          "', which is not resident; the stage renders dry and the rest of its chain still runs (#4428)",
      entry.effect_id, "modelId", entry.model_id);
}

HostNotice refused(const AmpEntry& entry, const AmpModelRefusal& refusal) {
  const std::string code(refusal.code());
  const std::string text = refusal.text();
  return residence_entries::notice(code, text,
                                   "engine-host: neural amp model '" + entry.model_id + "' was refused (" + code +
                                       "): " + text + "; the stage renders dry and the rest of its chain still runs "
                                       "(#4428)",
                                   entry.effect_id, "modelId", entry.model_id);
}

}  // namespace

// Nothing is written to `settings` until every check has passed, so a failure also leaves the old
// ramp length in place.
bool level_stage(amp_stage_spec::AmpStageSettings& settings, std::optional<double> loudness, std::uint32_t rate) {
  if (rate == 0 || !std::isfinite(settings.input_gain_db) || !std::isfinite(settings.output_level_db)) return false;
  double offset = 0.0;
  if (settings.normalize && loudness && std::isfinite(*loudness)) {
    // Levels towards a loudness of -18: a model declaring -24 gets +6 dB, while one declaring -70
    // would need +52 dB and gets +40.
    offset = std::clamp(-18.0 - *loudness, -kLoudnessOffsetLimit, kLoudnessOffsetLimit);
  }
  const double input_gain = std::pow(10.0, std::clamp(settings.input_gain_db, -20.0, 20.0) / 20.0);
  const double output_gain = std::pow(10.0, (std::clamp(settings.output_level_db, -40.0, 40.0) + offset) / 20.0);
  // The bounds are the smallest normal and the largest finite float. The clamps above already hold
  // the sum to -80..80 dB, a gain of 0.0001 to 10000, so this matters only if they are widened.
  if (!std::isfinite(input_gain) || !std::isfinite(output_gain) || output_gain < 1.1754943508222875e-38 ||
      output_gain > 3.4028234663852886e38) {
    return false;
  }
  settings.input_gain = input_gain;
  settings.output_gain = output_gain;
  const double ramp = std::round(0.01 * static_cast<double>(rate));
  // The ramp lasts 10 ms, 480 samples at 48000 Hz. Below 50 Hz it would round to 0, so it is held
  // at 1.
  settings.output_ramp = ramp >= 1.0 ? static_cast<std::uint32_t>(ramp) : 1U;
  return true;
}

void AmpResidence::bind(std::span<const amp_stage_spec::AmpBusRef> buses, std::span<const std::string> unbound_ids) {
  unbound_.assign(unbound_ids.begin(), unbound_ids.end());
  // A model that changes keeps the old one in the slot, and its loudness in the entry,
  // until settle replaces them.
  residence_entries::bind_entries(
      entries_, &AmpEntry::model_id, buses,
      [](std::uint64_t, const effect_bus_spec::AmpStageBinding& binding) {
        // A stage without the model-core flag yields no id here, whatever model it names.
        return binding.model_core ? &binding.model_id : nullptr;
      },
      [&] {
        auto slot = std::make_shared<amp_residence::AmpModelSlot>(generation_floor_, rate_);
        // Raising the floor gives the next slot a different starting value; at the maximum it
        // stays put, since wrapping to 0 would reuse old generations.
        if (generation_floor_ < std::numeric_limits<std::uint64_t>::max()) ++generation_floor_;
        return slot;
      },
      [&](const amp_stage_spec::AmpBusRef& bus, effect_bus_spec::AmpStageBinding& binding, AmpEntry& entry) {
        binding.model_slot = entry.slot;
        if (!entry.loudness) return;
        for (const amp_stage_spec::AmpStageRef& stage : bus.stages) {
          if (stage.stage_id == binding.stage_id && stage.settings != nullptr) {
            level_stage(*stage.settings, entry.loudness, rate_);
          }
        }
      },
      [&](const AmpEntry& entry) { let_go(entry); });
}

Settled AmpResidence::settle(const resident_amp_assets::ResidentAmpAssets& store, bool emit) {
  Settled settled;
  for (auto& [key, entry] : entries_) {
    // Loaded and refused entries are skipped, so a repeated call neither reloads them nor repeats
    // their notices.
    if (entry.state != AmpEntry::State::Pending) continue;
    const auto bytes = store.amp_model(entry.model_id);
    if (!bytes) {
      // A missing model is not recorded as a refusal, unlike one that fails to load. The slot is
      // vacated and the notice sent only when the helper reports a first miss.
      if (residence_entries::first_not_resident(entry)) {
        entry.slot->vacate();
        if (emit) settled.notices.push_back(not_resident(entry));
      }
      continue;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto loaded = tarvik_amp::amp_core::load_amp_model(text, rate_, 128);
    if (!loaded) {
      // The slot may still hold the stage's previous model, which must not stand in for the
      // refused one.
      entry.slot->vacate();
      if (emit) settled.notices.push_back(refused(entry, loaded.error()));
      residence_entries::refuse(entry, loaded.error());
      continue;
    }
    // Both values are copied out before the model is moved into the slot, after which `*loaded`
    // must not be read.
    const std::optional<double> loudness = (*loaded)->loudness;
    const double model_rate = (*loaded)->model_rate;
    entry.slot->install(std::move(*loaded));
    // Optionals are compared, so going from no loudness to -20 counts as a change, while none to
    // none does not.
    if (loudness != entry.loudness) {
      entry.loudness = loudness;
      settled.changed = true;
    }
    residence_entries::load(entry);
    entry.model_rate = model_rate;
  }
  return settled;
}

void AmpResidence::clear(std::uint32_t rate) {
  // Runs before the entries are destroyed, because it reads the generation each slot has reached.
  for (const auto& [key, entry] : entries_) let_go(entry);
  entries_.clear();
  unbound_.clear();
  rate_ = rate;
}

void AmpResidence::let_go(const AmpEntry& entry) {
  const std::uint64_t reached = entry.slot->generation();
  // A removed slot that reached 7 lifts the floor to at least 8. At the maximum, adding 1 would
  // wrap to 0, so the floor is left alone.
  if (reached < std::numeric_limits<std::uint64_t>::max()) {
    generation_floor_ = std::max(generation_floor_, reached + 1);
  }
}

std::vector<UnpreparedAmpEffect> AmpResidence::unprepared_effects() const {
  std::vector<UnpreparedAmpEffect> items;
  for (const auto& [key, entry] : entries_) {
    // Only refused entries come from the map; items without a refusal come from the ids last given
    // to `bind`.
    if (entry.state == AmpEntry::State::Refused) items.push_back({entry.effect_id, entry.refusal});
  }
  for (const std::string& id : unbound_) items.push_back({id, std::nullopt});
  // By effect id (bytewise), a refusal before a pending item of the same id.
  std::stable_sort(items.begin(), items.end(), [](const UnpreparedAmpEffect& a, const UnpreparedAmpEffect& b) {
    if (a.effect_id != b.effect_id) return a.effect_id < b.effect_id;
    return a.refusal.has_value() && !b.refusal.has_value();
  });
  // `unique` keeps the first of equal ids, so an effect that is both refused and unbound is listed
  // once, with its refusal.
  auto last = std::unique(items.begin(), items.end(), [](const UnpreparedAmpEffect& a, const UnpreparedAmpEffect& b) {
    return a.effect_id == b.effect_id;
  });
  items.erase(last, items.end());
  return items;
}

std::vector<PreparedAmpEffect> AmpResidence::prepared_effects() const {
  const std::vector<UnpreparedAmpEffect> unprepared = unprepared_effects();
  // Built once: a scan of `unprepared` per entry would be quadratic in the effects.
  std::unordered_set<std::string_view> unprepared_ids;
  unprepared_ids.reserve(unprepared.size());
  // The set holds views into the strings of `unprepared`, which must stay unchanged while the set
  // is in use.
  for (const UnpreparedAmpEffect& u : unprepared) unprepared_ids.insert(u.effect_id);
  std::vector<PreparedAmpEffect> items;
  for (const auto& [key, entry] : entries_) {
    if (entry.state != AmpEntry::State::Loaded) continue;
    // One unprepared item rules out the whole effect: with one stage loaded and another refused,
    // its id is left out.
    if (!unprepared_ids.contains(entry.effect_id)) items.push_back({entry.effect_id, entry.model_rate});
  }
  std::sort(items.begin(), items.end(), [](const PreparedAmpEffect& a, const PreparedAmpEffect& b) {
    if (a.effect_id != b.effect_id) return a.effect_id < b.effect_id;
    return a.model_rate < b.model_rate;
  });
  // When an effect has several loaded stages the lowest rate is kept: 44100 and 48000 are listed
  // as 44100.
  auto last = std::unique(items.begin(), items.end(), [](const PreparedAmpEffect& a, const PreparedAmpEffect& b) {
    return a.effect_id == b.effect_id;
  });
  items.erase(last, items.end());
  return items;
}

// The pointer stays good until its entry is removed, since map nodes do not move when others are
// added.
const AmpEntry* AmpResidence::entry(AmpStageKey key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace tarvik_engine_host::amp_link
