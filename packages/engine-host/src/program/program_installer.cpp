/*
 * Turns the session mirror into a render program and hands it to the program slot, with instrument
 * feeds, meter ids and amp and cabinet stages brought into line first. A full install assigns
 * tracks to instrument slots by position; a parameters-only install keeps that assignment and
 * rebuilds just the program. Drum kits take a second path: the install clears a changed lane, and
 * schedule_drum_kits later stages the kit on a worker. Previews address the same slots by index.
 * Where locks nest, the preview lock comes before the deriver lock, and the meter-id lock before
 * the amp or cabinet lock.
 */
#include "program_installer.hpp"

#include <algorithm>
#include <variant>

#include "diag.hpp"
#include "effect_bus_spec.hpp"
#include "instrument_map.hpp"
#include "meter_layout.hpp"
#include "midi_feed.hpp"
#include "ora_params.hpp"
#include "session_document.hpp"

namespace tarvik_engine_host::program_slot {

namespace {

// A missing or non-array "tracks" reads as an empty list, so callers need no null check. The
// static keeps that empty list alive; otherwise the reference points into `session`, which must
// outlive it.
const payload::Array& tracks_array(const payload::Payload& session) {
  static const payload::Array kNone;
  const payload::Payload* tracks = session.get("tracks");
  return tracks != nullptr && tracks->as_array() != nullptr ? *tracks->as_array() : kNone;
}

// Writes the line when the count changes to a non-zero value, not on each install. Counts of 0, 3,
// 3, 0, 3 write two lines: the return to 0 is silent but is remembered, so the same overflow is
// reported again afterwards.
void report_overflow(std::mutex& mutex, std::size_t& reported, std::size_t overflow,
                     const std::string& text) {
  std::lock_guard lock(mutex);
  if (reported != overflow) {
    if (overflow != 0) {
      tarvik_common::diag::engine_line(text);
    }
    reported = overflow;
  }
}

}  // namespace

// Without planners there is no deriver and no drum kit worker: installs then set no instrument
// lanes and previews are dropped.
ProgramInstaller::ProgramInstaller(std::shared_ptr<ProgramSlot> slot, std::uint32_t sample_rate)
    : slot_(std::move(slot)),
      amp_residence_(sample_rate),
      cab_residence_(sample_rate),
      sample_rate_(sample_rate) {
  // Aux ids start at 1, and the wrap in play_aux skips 0 to match.
  preview_.next_aux_id = 1;
}

// One instrument slot is made per planner, so the planner count fixes the size of the instance
// pool.
ProgramInstaller::ProgramInstaller(std::shared_ptr<ProgramSlot> slot, std::uint32_t sample_rate,
                                   std::vector<NotePlanner> planners)
    : ProgramInstaller(std::move(slot), sample_rate) {
  deriver_.emplace();
  deriver_->slots.reserve(planners.size());
  for (auto& planner : planners) {
    deriver_->slots.emplace_back(std::move(planner));
  }
  drum_kit_worker_ = std::make_unique<drum_kit_worker::DrumKitWorker>();
}

// The caller holds preview_mutex_ and deriver_mutex_. Slot i takes the i-th instrument track, so
// removing the first track moves each later one down a slot. Feeds are returned rather than
// published, so that install_with_graph can release them just before the program that uses them.
std::vector<ProgramInstaller::Publication> ProgramInstaller::assign_instances(const payload::Payload& mirror,
                                                                              std::uint32_t rate) {
  const payload::Array& tracks = tracks_array(mirror);
  const auto ids = midi_feed::instrument_track_ids(tracks);
  auto& slots = deriver_->slots;
  // Tracks past the pool are reported and skipped: with 10 tracks and 8 slots, the last two get no
  // slot and the line says 2.
  if (ids.size() > slots.size()) {
    tarvik_common::diag::engine_line(std::to_string(ids.size() - slots.size()) +
                                     " audible MIDI track(s) past the " + std::to_string(slots.size()) +
                                     "-instance pool are not rendered");
  }
  const drum_kits::DrumCatalogue* catalogue = drum_kits::catalogue();
  std::vector<Publication> publications;
  std::vector<std::size_t> reassigned;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    InstrumentSlot& slot = slots[i];
    std::optional<std::string> assignment;
    if (i < ids.size()) {
      assignment.emplace(ids[i]);
    }
    if (assignment != slot.assigned_track) {
      slot.assigned_track = assignment;
      // Slots above this index are left out because dispatch_preview sends them no previews, so
      // there is nothing to stop.
      if (i <= preview::kMaxPreviewInstance) {
        reassigned.push_back(i);
      }
    }
    if (!assignment) {
      // Forgetting the signature makes the same kit count as new if it returns to this slot later,
      // so the lane is cleared again before that kit is prepared.
      slot.kit_signature.reset();
      publications.push_back({slot.feed_slot, nullptr});
      continue;
    }
    const std::string& id = *assignment;
    const payload::Payload* track = program::find_track(tracks, id);
    if (track == nullptr) {
      slot.kit_signature.reset();
      publications.push_back(
          {slot.feed_slot, midi_feed::derive_track_feed(mirror, id, slot.planner, 0, rate)});
      continue;
    }
    const auto patch = instrument_map::patch_for_track(*track);
    if (!instrument_map::mapped_instrument_id(*track)) {
      tarvik_common::diag::engine_line("MIDI track " + id +
                                       " declares no instrument this host maps: playing GM program 0");
    }
    // A failed catalogue (nullptr) affects only "drum-sampler" tracks: "ora" maps first.
    const instrument_map::TrackInstrument instrument = instrument_map::instrument_for_track(*track, catalogue);
    if (const auto* kit = std::get_if<instrument_map::DrumKit>(&instrument)) {
      // A drum track's feed is not derived here. A null feed goes out only when the track or the
      // kit changes: editing notes on a track that stays on kit 2 publishes nothing and leaves the
      // slot's current feed alone, while moving it to kit 3 clears the lane until that kit is
      // ready.
      std::pair<std::string, std::size_t> signature(id, kit->index);
      if (slot.kit_signature != signature) {
        slot.kit_signature = std::move(signature);
        publications.push_back({slot.feed_slot, nullptr});
      }
    } else if (std::holds_alternative<instrument_map::Ora>(instrument)) {
      slot.kit_signature.reset();
      publications.push_back({slot.feed_slot, midi_feed::derive_ora_feed(mirror, id, rate)});
    } else {
      slot.kit_signature.reset();
      // A track on the mounted imported bank gets a null feed here instead of a General MIDI one.
      if (instrument_map::imported_bank_for_track(*track, kMountedBankId)) {
        publications.push_back({slot.feed_slot, nullptr});
      } else {
        publications.push_back(
            {slot.feed_slot, midi_feed::derive_track_feed(mirror, id, slot.planner, patch, rate)});
      }
    }
  }
  // Previews are addressed by slot index, not by track, so a preview started for the old track
  // would otherwise carry on under the new one. The stop is sent before the new feeds are
  // published.
  if (preview_.sender) {
    for (const std::size_t i : reassigned) {
      (void)preview_.sender->send(preview::PreviewCommand{preview::StopAll{}, static_cast<std::uint8_t>(i)});
    }
  }
  return publications;
}

// Makes one lane per slot, in slot order, so index i means the same slot in the routes, the lanes
// and the pool. It also runs on parameters-only installs, where the assigned tracks are those of
// the last full install. The caller holds deriver_mutex_.
std::vector<mixer::InstrumentLane> ProgramInstaller::build_lanes(const payload::Payload& mirror,
                                                                 const program::Derived& derived,
                                                                 const mix_graph::LiveValues& overlay) {
  const payload::Array& tracks = tracks_array(mirror);
  const auto& manifest = ora_params::manifest::parsed();
  std::vector<mixer::InstrumentLane> lanes;
  lanes.reserve(deriver_->slots.size());
  for (std::size_t i = 0; i < deriver_->slots.size(); ++i) {
    mixer::InstrumentLane lane;
    const InstrumentSlot& slot = deriver_->slots[i];
    // There may be fewer routes than slots, and a route may be absent when derivation gave none.
    // Such a lane is still added, with its default feed slot and route, so that later lanes keep
    // their index.
    if (i < derived.instrument_routes.size() && derived.instrument_routes[i]) {
      lane.feed_slot = slot.feed_slot;
      lane.route = *derived.instrument_routes[i];
    }
    // An "ora" track's lane carries its parameters, resolved through the manifest.
    if (manifest && slot.assigned_track) {
      const payload::Payload* track = program::find_track(tracks, *slot.assigned_track);
      if (track != nullptr && instrument_map::mapped_instrument_id(*track) == "ora") {
        const payload::Payload* instrument = track->get("instrument");
        const payload::Payload* values = instrument != nullptr ? instrument->get("values") : nullptr;
        // `values` may be null when the track has no "instrument" object. The lookup captures the
        // overlay by reference, so it must not be kept beyond this call.
        const payload::Payload resolved = instrument_map::with_instrument_gestures(
            values, instrument_map::InstrumentParamLookup([&overlay](std::string_view t, std::string_view p) {
              return overlay.instrument_param(t, p);
            }),
            *slot.assigned_track);
        lane.ora_snapshot = manifest->snapshot(resolved);
      }
    }
    lanes.push_back(std::move(lane));
  }
  return lanes;
}

// Derives the program, completes it while it is still private, then publishes the feeds, installs
// the program and records the meter ids, in that order. With `parameters_only` the instances are
// not reassigned and derivation and overflow reports stay quiet. The returned value has an empty
// program, since the real one went to the slot.
program::Derived ProgramInstaller::install_with_graph(const payload::Payload& mirror,
                                                      const program::SourceLookup& sources,
                                                      const mix_graph::LiveValues& overlay,
                                                      const program::MonitorSet& monitors,
                                                      bool parameters_only) {
  // Read once, so that the derivation and the instrument feeds of this install use the same rate.
  const std::uint32_t rate = sample_rate();
  program::Derived derived =
      program::derive_in_window(mirror, sources, overlay, monitors, rate, parameters_only, render_window_);
  mixer::RenderProgram program = std::move(derived.program);
  derived.program = mixer::RenderProgram{};

  std::vector<Publication> publications;
  if (deriver_) {
    // Both locks are needed because assign_instances uses the preview sender as well as the slots.
    // dispatch_preview takes them in the same order; reversing it in one place could deadlock.
    std::lock_guard preview_lock(preview_mutex_);
    std::lock_guard deriver_lock(deriver_mutex_);
    if (!parameters_only) {
      publications = assign_instances(mirror, rate);
    }
    // A program the audio thread has not adopted yet may still lead its reader to a
    // retired slot: only a slot no program refers to any more, whose feeds no reader
    // holds, can go.
    std::erase_if(retired_slots_,
                  [](const auto& retired) { return retired.use_count() == 1 && retired->feeds_unheld(); });
    program.set_instrument_lanes(build_lanes(mirror, derived, overlay));
    program.instrument_track_taps = derived.instrument_track_taps;
    program.instrument_send_taps = derived.instrument_send_taps;
  }

  // Meter names.
  const payload::Array& tracks = tracks_array(mirror);
  auto identity = meter_layout::effective_identity(tracks);
  // Taken before the list is cut to capacity and later moved into the stored ids.
  const std::size_t track_overflow = identity.overflow();
  if (identity.tracks.size() > meter_layout::kTrackMeterCapacity) {
    identity.tracks.resize(meter_layout::kTrackMeterCapacity);
  }
  const auto measuring = effect_telemetry_layout::effect_telemetry_ids(tracks);
  // The comparison guards an unsigned subtraction: two effects over capacity give 2, while a count
  // under capacity gives 0 instead of wrapping to a huge number.
  const std::size_t telemetry_overflow =
      measuring.size() > kTelemetryCapacity ? measuring.size() - kTelemetryCapacity : 0;
  std::vector<TelemetryId> telemetry_ids;
  for (std::size_t i = 0; i < measuring.size() && i < kTelemetryCapacity; ++i) {
    telemetry_ids.push_back(
        {std::string(measuring[i].track_id), std::string(measuring[i].effect_id), measuring[i].kind});
  }

  std::vector<send_meters::SendMeterEdge> send_edges;
  std::uint64_t send_generation = 0;
  {
    std::lock_guard lock(send_layout_mutex_);
    auto layout = send_meters::SendMeterLayout::from_tracks(tracks, send_layout_.generation);
    // The generation moves only when the edges differ: at generation 4, an unchanged layout stays
    // at 4 and a changed one becomes 5. The local copies are taken after this step, so the edges
    // and generation used further down belong together.
    if (layout.edges != send_layout_.edges) {
      ++send_layout_.generation;
    }
    send_layout_.edges = std::move(layout.edges);
    send_layout_.dropped = layout.dropped;
    send_edges = send_layout_.edges;
    send_generation = send_layout_.generation;
    if (!parameters_only) {
      report_overflow(reported_send_overflow_mutex_, reported_send_overflow_, send_layout_.dropped,
                      std::to_string(send_layout_.dropped) + " send edge(s) past the " +
                          std::to_string(send_meters::kSendMeterCapacity) +
                          "-slot send-meter capacity are not metered (#4372)");
    }
  }
  if (!parameters_only) {
    report_overflow(reported_track_overflow_mutex_, reported_track_overflow_, track_overflow,
                    std::to_string(track_overflow) + " track(s) past the " +
                        std::to_string(meter_layout::kTrackMeterCapacity) +
                        "-slot meter capacity are not metered");
    report_overflow(
        reported_telemetry_overflow_mutex_, reported_telemetry_overflow_, telemetry_overflow,
        std::to_string(telemetry_overflow) + " measuring effect(s) past the " +
            std::to_string(kTelemetryCapacity) +
            "-slot effect telemetry capacity report nothing \u2014 their meters stay dark (#4363, #4384)");
  }

  {
    // Held until the new ids are stored, across the install itself, so a reader taking this lock
    // cannot see the ids half updated or ahead of the installed program.
    std::lock_guard names_lock(meter_ids_->mutex_);
    MeterIds& stored = meter_ids_->ids_;
    // The id rises by one however many parts changed: from 7, a new master together with a new
    // track list gives 8. An unchanged layout keeps its id.
    const std::uint64_t track_layout_id =
        stored.track_layout_id +
        (stored.master_id != identity.master || stored.track_ids != identity.tracks ? 1 : 0);
    const std::uint64_t telemetry_layout_id =
        stored.telemetry_layout_id + (stored.telemetry_ids != telemetry_ids ? 1 : 0);
    program.layout_ids = {track_layout_id, send_generation, telemetry_layout_id};
    {
      // The program is still private here, so the residences may adjust its amp stages.
      std::vector<std::vector<amp_stage_spec::AmpStageRef>> stage_refs;
      std::vector<amp_stage_spec::AmpBusRef> bus_refs;
      if (program.effect_buses) {
        auto& buses = program.effect_buses->buses;
        stage_refs.reserve(buses.size());
        for (effect_bus_spec::EffectBus& bus : buses) {
          auto& refs = stage_refs.emplace_back();
          for (effect_chain::EffectStage& stage : bus.stages) {
            // Bypassed amp stages are left out of the references, so neither residence is asked to
            // bind them. Binding must finish before the program is moved into the slot.
            if (stage.kind == effect_chain::StageKind::NeuralAmp && !stage.bypassed()) {
              refs.push_back({stage.stage_id, stage.amp()});
            }
          }
          bus_refs.push_back({bus.bus_key, bus.amp_bindings, refs});
        }
      }
      std::vector<amp_stage_spec::AmpStageKey> cab_bypassed;
      for (const auto& [key, stage] : derived.planner_pairs) {
        cab_bypassed.push_back({key, stage});
      }
      {
        std::lock_guard lock(amp_mutex_);
        amp_residence_.bind(bus_refs, derived.planner_names);
      }
      {
        std::lock_guard lock(cab_mutex_);
        cab_residence_.bind(bus_refs, cab_bypassed);
      }
    }
    // Feeds go out before the program, so the lanes of the new program do not start on feeds meant
    // for the previous assignment.
    for (auto& publication : publications) {
      publication.slot->publish(std::move(publication.feed));
    }
    slot_->install(std::move(program));
    stored = MeterIds{std::move(identity.master),
                      std::move(identity.tracks),
                      std::move(send_edges),
                      std::move(telemetry_ids),
                      track_layout_id,
                      send_generation,
                      telemetry_layout_id};
  }
  return derived;
}

// Drains the returned models and kernels, then lets each residence settle. `changed` is set when
// either one changed; notices list the amps first, then the cabinets, and each is also written as
// a diagnostic line.
AmpStageSettle ProgramInstaller::settle_amp_stages(const resident_amp_assets::ResidentAmpAssets& assets,
                                                   bool parameters_only) {
  AmpStageSettle result;
  amp_link::Settled amp;
  amp_stage_spec::Settled cab;
  std::uint64_t model_refusals = 0;
  std::uint64_t kernel_refusals = 0;
  {
    std::lock_guard lock(amp_mutex_);
    // Draining comes before settling and is skipped while no returns object is set, which leaves
    // the refusal count at 0.
    if (model_returns_) {
      model_returns_->drain();
      model_refusals = model_returns_->take_refusals();
    }
    amp = amp_residence_.settle(assets, !parameters_only);
  }
  {
    std::lock_guard lock(cab_mutex_);
    if (kernel_returns_) {
      kernel_returns_->drain();
      kernel_refusals = kernel_returns_->take_refusals();
    }
    // The plan is passed as a raw pointer and may be null until set_cabinet_pool is called.
    // Holding cab_mutex_ keeps it from being replaced during the call.
    cab = cab_residence_.settle(assets, fft_plan_.get(), !parameters_only);
  }
  // The audio thread retries what it could not give back once it sees the drain.
  if (model_refusals > 0) {
    tarvik_common::diag::engine_line(
        std::to_string(model_refusals) +
        " amp model hand-back(s) found the returns full or busy; the stages waiting on "
        "them are retried now that the returns are drained");
  }
  if (kernel_refusals > 0) {
    tarvik_common::diag::engine_line(
        std::to_string(kernel_refusals) +
        " cabinet kernel hand-back(s) found the returns full or busy; the stages waiting "
        "on them are retried now that the returns are drained");
  }
  result.changed = amp.changed || cab.changed;
  result.notices = std::move(amp.notices);
  result.notices.insert(result.notices.end(), cab.notices.begin(), cab.notices.end());
  for (const auto& notice : result.notices) {
    tarvik_common::diag::write_line("", notice.text());
  }
  return result;
}

// Does nothing when the rate is unchanged. Otherwise it drops what was prepared for the old rate
// and, if planners are given, replaces the whole instrument pool. An empty planner list keeps the
// present slots.
void ProgramInstaller::retune(std::uint32_t sample_rate, std::vector<NotePlanner> planners) {
  if (sample_rate == this->sample_rate()) {
    return;
  }
  if (drum_kit_worker_) {
    drum_kit_worker_->invalidate(sample_rate);
  }
  sample_rate_.store(sample_rate, std::memory_order_release);
  {
    std::lock_guard lock(amp_mutex_);
    amp_residence_.clear(sample_rate);
  }
  {
    std::lock_guard lock(cab_mutex_);
    cab_residence_.clear(sample_rate);
  }
  if (!planners.empty() && deriver_) {
    std::lock_guard lock(deriver_mutex_);
    // Old feed slots are parked, not freed, because a program still in use may refer to them;
    // install_with_graph drops them once nothing does.
    for (const InstrumentSlot& slot : deriver_->slots) {
      retired_slots_.push_back(slot.feed_slot);
    }
    // Assignments and kit signatures go with the slots, so the new ones stay unassigned until the
    // next full install.
    deriver_->slots.clear();
    for (auto& planner : planners) {
      deriver_->slots.emplace_back(std::move(planner));
    }
  }
}

// Both are replaced under one lock, so settle_amp_stages cannot pair a new plan with old returns.
void ProgramInstaller::set_cabinet_pool(std::shared_ptr<const convolution::prepare::FftPlan> plan,
                                        std::shared_ptr<cab_convolvers::returns::KernelReturns> returns) {
  std::lock_guard lock(cab_mutex_);
  fft_plan_ = std::move(plan);
  kernel_returns_ = std::move(returns);
}

// Returns a copy, because the residence's own entry may change or vanish once the lock is
// released.
std::optional<cab_link::CabEntry> ProgramInstaller::cab_entry(amp_stage_spec::AmpStageKey key) const {
  std::lock_guard lock(cab_mutex_);
  const cab_link::CabEntry* entry = cab_residence_.entry(key);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

// Returns the new rate only when a retune took place: a share at 96000 with the installer at 48000
// retunes and returns 96000, and the next call returns nothing. Without a planner factory the
// instrument slots are kept.
std::optional<std::uint32_t> ProgramInstaller::follow_share_rate() {
  if (!render_share_) {
    return std::nullopt;
  }
  const std::uint32_t device_rate = render_share_->sample_rate();
  if (device_rate == sample_rate()) {
    return std::nullopt;
  }
  retune(device_rate, mount_planners_ ? mount_planners_(device_rate) : std::vector<NotePlanner>{});
  return device_rate;
}

void ProgramInstaller::set_render_share(std::shared_ptr<render_share::RenderShare> share) {
  render_share_ = std::move(share);
}

void ProgramInstaller::set_model_returns(std::shared_ptr<amp_residence::AmpModelReturns> returns) {
  std::lock_guard lock(amp_mutex_);
  model_returns_ = std::move(returns);
}

std::optional<amp_link::AmpEntry> ProgramInstaller::amp_entry(amp_stage_spec::AmpStageKey key) const {
  std::lock_guard lock(amp_mutex_);
  const amp_link::AmpEntry* entry = amp_residence_.entry(key);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

std::vector<amp_link::PreparedAmpEffect> ProgramInstaller::prepared_amp_effects() const {
  std::lock_guard lock(amp_mutex_);
  return amp_residence_.prepared_effects();
}

std::vector<amp_link::UnpreparedAmpEffect> ProgramInstaller::unprepared_amp_effects() const {
  std::lock_guard lock(amp_mutex_);
  return amp_residence_.unprepared_effects();
}

void ProgramInstaller::set_preview_sender(preview::PreviewSender sender) {
  std::lock_guard lock(preview_mutex_);
  preview_.sender.emplace(std::move(sender));
}

// A request is dropped silently when there is no deriver, slot, sender or resolved command.
// Resolving uses the round-robin state and the slot's planner, which is why both locks are held.
void ProgramInstaller::dispatch_preview(const payload::Payload& mirror,
                                        const preview::NotePreviewRequest& request) {
  if (!deriver_) {
    return;
  }
  const auto index = preview::preview_slot(mirror, request.track_id);
  if (!index) {
    return;
  }
  std::lock_guard preview_lock(preview_mutex_);
  if (!preview_.sender) {
    return;
  }
  std::lock_guard deriver_lock(deriver_mutex_);
  // The index comes from the mirror, not from the pool, so it can lie past the last slot. The
  // preview limit also bounds the value narrowed to 8 bits below.
  if (*index > preview::kMaxPreviewInstance || *index >= deriver_->slots.size()) {
    return;
  }
  auto command = preview::resolve(mirror, request, deriver_->slots[*index].planner, preview_.round_robin,
                                  drum_kit_worker_.get(), sample_rate());
  if (!command) {
    return;
  }
  command->instance = static_cast<std::uint8_t>(*index);
  (void)preview_.sender->send(std::move(*command));
}

// An id is used up even when there is no sender or the send fails, and the flag tells the caller
// which happened.
std::pair<bool, std::uint32_t> ProgramInstaller::play_aux(aux_preview::AuxWindow window) {
  std::lock_guard lock(preview_mutex_);
  const std::uint32_t id = preview_.next_aux_id;
  // After 4294967295 the sum wraps to 0, which is replaced by 1.
  preview_.next_aux_id = id + 1 == 0 ? 1 : id + 1;
  if (!preview_.sender) {
    return {false, id};
  }
  const bool sent = preview_.sender->send(
      preview::PreviewCommand{preview::AuxPlay{id, window.start, window.end, std::move(window.source)}, 0});
  return {sent, id};
}

void ProgramInstaller::stop_aux(std::uint32_t aux_id) {
  std::lock_guard lock(preview_mutex_);
  if (preview_.sender) {
    (void)preview_.sender->send(preview::PreviewCommand{preview::AuxStop{aux_id}, 0});
  }
}

// Pairs each drum track that has a slot with its kit's catalogue index. Tracks and slots are
// matched by position as in assign_instances, so the mirror should be the one last installed.
std::vector<std::pair<std::size_t, drum_kit_worker::DrumKitLane>> ProgramInstaller::drum_lanes(
    const payload::Payload& mirror) {
  std::vector<std::pair<std::size_t, drum_kit_worker::DrumKitLane>> lanes;
  const drum_kits::DrumCatalogue* catalogue = drum_kits::catalogue();
  if (!deriver_ || catalogue == nullptr) {
    return lanes;
  }
  const payload::Array& tracks = tracks_array(mirror);
  const auto ids = midi_feed::instrument_track_ids(tracks);
  // The slots are copied out so the lock is held briefly; shared ownership keeps them alive if a
  // retune replaces the pool meanwhile.
  std::vector<std::shared_ptr<instrument_feed_slot::InstrumentFeedSlot>> feed_slots;
  {
    std::lock_guard lock(deriver_mutex_);
    for (const auto& slot : deriver_->slots) {
      feed_slots.push_back(slot.feed_slot);
    }
  }
  for (std::size_t i = 0; i < ids.size() && i < feed_slots.size(); ++i) {
    const payload::Payload* track = program::find_track(tracks, ids[i]);
    if (track == nullptr) {
      continue;
    }
    const auto instrument = instrument_map::instrument_for_track(*track, catalogue);
    if (const auto* kit = std::get_if<instrument_map::DrumKit>(&instrument)) {
      lanes.push_back({kit->index, {std::string(ids[i]), feed_slots[i], feed_slots[i]->token()}});
    }
  }
  return lanes;
}

// Builds the full list of kits to prepare. A kit needs a track that plays it and all of its
// samples held in the store; if any sample is missing, its lanes are silenced instead of being
// staged.
void ProgramInstaller::schedule_drum_kits(const payload::Payload& mirror, const DrumSampleSource& store) {
  const drum_kits::DrumCatalogue* catalogue = drum_kits::catalogue();
  if (catalogue == nullptr || !drum_kit_worker_) {
    return;
  }
  const std::uint32_t rate = sample_rate();
  const auto lanes = drum_lanes(mirror);
  const payload::Array& tracks = tracks_array(mirror);
  std::vector<drum_kit_worker::DrumKitTarget> targets;
  std::vector<std::shared_ptr<instrument_feed_slot::InstrumentFeedSlot>> unready;
  std::shared_ptr<const payload::Payload> snapshot;
  if (!tracks.empty()) {
    for (std::size_t k = 0; k < catalogue->kits.size(); ++k) {
      const drum_kits::DrumKit& kit = catalogue->kits[k];
      // Looks at all tracks, not just those with a lane, so a kit played only by a track past the
      // pool is still staged, with no lanes.
      const bool played = std::any_of(tracks.begin(), tracks.end(), [&](const payload::Payload& track) {
        const auto choice = catalogue->kit_for_track(track);
        return choice && choice->kit != nullptr && choice->kit->id == kit.id;
      });
      if (!played) {
        continue;
      }
      std::vector<drum_kit_worker::DrumKitLane> kit_lanes;
      for (const auto& [index, lane] : lanes) {
        if (index == k) {
          kit_lanes.push_back(lane);
        }
      }
      drum_kit_worker::SampleBytes bytes;
      const std::vector<std::string> files = kit.sample_files();
      // Files and asset ids are matched by index, so unequal counts rule the kit out before any
      // lookup: 12 files with 11 ids is incomplete.
      bool complete = files.size() == kit.sample_asset_ids.size();
      for (std::size_t f = 0; complete && f < files.size(); ++f) {
        const std::string& asset_id = kit.sample_asset_ids[f];
        auto held = asset_id.empty() ? std::nullopt : store.held_drum_sample(asset_id);
        if (!held) {
          complete = false;
          break;
        }
        bytes.emplace(files[f], std::move(*held));
      }
      if (complete) {
        // The mirror is copied once, for the first complete kit, and shared by the rest, so the
        // worker does not depend on the caller's mirror.
        if (!snapshot) {
          snapshot = std::make_shared<const payload::Payload>(mirror);
        }
        targets.push_back({kit.id, k, std::move(bytes), std::move(kit_lanes), rate, snapshot});
      } else {
        for (auto& lane : kit_lanes) {
          unready.push_back(std::move(lane.feed_slot));
        }
      }
    }
  }
  // assign_instances leaves an unchanged kit's feed alone, so this is where a lane is cleared when
  // its samples are no longer all held.
  for (const auto& feed_slot : unready) {
    feed_slot->publish(nullptr);
  }
  // Called even with an empty list, so the worker also learns that no kit is wanted now.
  drum_kit_worker_->stage(std::move(targets), rate);
}

// Covers the whole catalogue, not just the kits in use. Without a worker every kit is listed;
// without a catalogue the list is empty, which does not mean the kits are ready.
std::vector<std::string> ProgramInstaller::unprepared_drum_kits() const {
  std::vector<std::string> ids;
  const drum_kits::DrumCatalogue* catalogue = drum_kits::catalogue();
  if (catalogue == nullptr) {
    return ids;
  }
  for (std::size_t k = 0; k < catalogue->kits.size(); ++k) {
    if (!drum_kit_worker_ || !drum_kit_worker_->is_audible(k, sample_rate())) {
      ids.push_back(catalogue->kits[k].id);
    }
  }
  return ids;
}

std::size_t ProgramInstaller::instance_count() const {
  std::lock_guard lock(deriver_mutex_);
  return deriver_ ? deriver_->slots.size() : 0;
}

std::optional<std::string> ProgramInstaller::assigned_track(std::size_t instance) const {
  std::lock_guard lock(deriver_mutex_);
  if (!deriver_ || instance >= deriver_->slots.size()) {
    return std::nullopt;
  }
  return deriver_->slots[instance].assigned_track;
}

// The shared pointer stays valid after a retune, and holding it also keeps a retired slot from
// being dropped.
std::shared_ptr<instrument_feed_slot::InstrumentFeedSlot> ProgramInstaller::feed_slot(
    std::size_t instance) const {
  std::lock_guard lock(deriver_mutex_);
  if (!deriver_ || instance >= deriver_->slots.size()) {
    return nullptr;
  }
  return deriver_->slots[instance].feed_slot;
}

// Returns the previous value; setting 4294967295 lets a test reach the wrap in play_aux at once.
std::uint32_t ProgramInstaller::next_aux_id_for_tests(std::uint32_t next) {
  std::lock_guard lock(preview_mutex_);
  return std::exchange(preview_.next_aux_id, next);
}

}  // namespace tarvik_engine_host::program_slot
