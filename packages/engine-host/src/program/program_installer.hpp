// The program installer: the builder side of one connection's rendering (or of one
// offline render). It derives each new render program, assigns the audible MIDI tracks
// to the connection's instrument instances and publishes their feeds, completes the
// program with its instrument lanes and meter layout ids, and publishes it through the
// program slot. It owns what persists between programs: the instance pool with its note
// planners and feed slots, the amp and cabinet residences, the drum-kit worker, the
// meter names the pump reads and the preview sender.
//
// Everything here runs on the thread that owns the installer; nothing runs on the audio
// thread. Lock order: preview, then deriver; send layout, then its overflow count; track
// then telemetry overflow; meter names, then amp residence, cabinet residence and the
// slot's locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "amp_link.hpp"
#include "cab_convolvers.hpp"
#include "cab_link.hpp"
#include "resident_amp_assets.hpp"
#include "aux_preview.hpp"
#include "drum_kit_worker.hpp"
#include "effect_bus_order.hpp"
#include "effect_telemetry_layout.hpp"
#include "instrument_feed_slot.hpp"
#include "preview.hpp"
#include "program.hpp"
#include "program_slot.hpp"
#include "render_share.hpp"
#include "send_meters.hpp"
#include "soundfont_prepare.hpp"

namespace tarvik_engine_host::program_slot {

using tarvik_soundfont::prepare::NotePlanner;

inline constexpr std::string_view kMountedBankId = "generaluser-gs";
inline constexpr std::size_t kTelemetryCapacity = 64;

// One instrument instance of the pool.
struct InstrumentSlot {
  explicit InstrumentSlot(NotePlanner note_planner)
      : planner(std::move(note_planner)),
        feed_slot(std::make_shared<instrument_feed_slot::InstrumentFeedSlot>()) {}

  NotePlanner planner;
  std::optional<std::pair<std::string, std::size_t>> kit_signature;  // (track id, kit index)
  std::optional<std::string> assigned_track;
  // Referenced by this instance's lane in every program.
  std::shared_ptr<instrument_feed_slot::InstrumentFeedSlot> feed_slot;
};

struct TelemetryId {
  std::string track_id;
  std::string effect_id;
  effect_telemetry_layout::EffectTelemetryKind kind =
      effect_telemetry_layout::EffectTelemetryKind::GainReduction;
  bool operator==(const TelemetryId&) const = default;
};

// The names the pump attaches to meter values; cloned whole by the pump.
struct MeterIds {
  std::optional<std::string> master_id;
  std::vector<std::string> track_ids;  // at most 64; slot i is entry i
  std::vector<send_meters::SendMeterEdge> send_edges;
  std::vector<TelemetryId> telemetry_ids;  // at most 64
  std::uint64_t track_layout_id = 0;
  std::uint64_t send_layout_id = 0;
  std::uint64_t telemetry_layout_id = 0;
  bool operator==(const MeterIds&) const = default;
};

// The meter names behind their lock, shared with the pump.
class SharedMeterIds {
 public:
  MeterIds clone() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  // Any thread: replaces the names whole (the installer writes them in place).
  void replace(MeterIds ids) {
    std::lock_guard lock(mutex_);
    ids_ = std::move(ids);
  }

 private:
  friend class ProgramInstaller;
  mutable std::mutex mutex_;
  MeterIds ids_;
};

// Where the resident drum samples are looked up (the connection's asset residency).
class DrumSampleSource {
 public:
  // Connection thread: the resident bytes of drum sample `asset_id`, or none.
  virtual std::optional<drum_kit_worker::HeldSample> held_drum_sample(std::string_view asset_id) const = 0;

 protected:
  ~DrumSampleSource() = default;
};

struct AmpStageSettle {
  std::vector<host_notice::HostNotice> notices;
  bool changed = false;
};

class ProgramInstaller {
 public:
  using MountPlanners = std::function<std::vector<NotePlanner>(std::uint32_t)>;

  // An installer without instruments: no instance pool and no drum-kit worker.
  ProgramInstaller(std::shared_ptr<ProgramSlot> slot, std::uint32_t sample_rate);
  // An installer whose pool has one instance per planner, in order, and a drum-kit worker.
  ProgramInstaller(std::shared_ptr<ProgramSlot> slot, std::uint32_t sample_rate,
                   std::vector<NotePlanner> planners);
  ProgramInstaller(const ProgramInstaller&) = delete;
  ProgramInstaller& operator=(const ProgramInstaller&) = delete;

  // Derives the program for `mirror`, assigns instances and publishes their feeds
  // (unless `parameters_only`), completes and publishes the program. Returns the
  // derivation result with an empty program in place of the published one.
  program::Derived install_with_graph(const payload::Payload& mirror, const program::SourceLookup& sources,
                                      const mix_graph::LiveValues& overlay,
                                      const program::MonitorSet& monitors, bool parameters_only);

  // Settles the amp and cabinet residences against the connection's resident assets
  // (kernel returns drained first), writes each notice's line and reports them.
  AmpStageSettle settle_amp_stages(const resident_amp_assets::ResidentAmpAssets& assets, bool parameters_only);
  // The effect bus pool's shared FFT plan and kernel returns, once a pool exists: the
  // cabinet residence settles only with a plan.
  void set_cabinet_pool(std::shared_ptr<const convolution::prepare::FftPlan> plan,
                        std::shared_ptr<cab_convolvers::returns::KernelReturns> returns);
  // The effect bus pool's model returns, drained before every settle.
  void set_model_returns(std::shared_ptr<amp_residence::AmpModelReturns> returns);
  // Tests: the cabinet residence's entry for a stage.
  std::optional<cab_link::CabEntry> cab_entry(amp_stage_spec::AmpStageKey key) const;

  // Moves the installer to `sample_rate`; a non-empty `planners` replaces the pool.
  void retune(std::uint32_t sample_rate, std::vector<NotePlanner> planners);
  // When the render share's device rate differs from ours: retunes to it (planners from
  // the mount callback) and returns the new rate.
  std::optional<std::uint32_t> follow_share_rate();
  void set_render_share(std::shared_ptr<render_share::RenderShare> share);
  void set_mount_planners(MountPlanners mount) { mount_planners_ = std::move(mount); }
  // Offline renders: the (start frame, frame count) window handed to the derivation.
  void set_render_window(effect_bus_order::RenderWindow window) { render_window_ = window; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_.load(std::memory_order_acquire); }

  std::vector<amp_link::PreparedAmpEffect> prepared_amp_effects() const;
  std::vector<amp_link::UnpreparedAmpEffect> unprepared_amp_effects() const;
  // Tests: the amp residence's entry for a stage.
  std::optional<amp_link::AmpEntry> amp_entry(amp_stage_spec::AmpStageKey key) const;

  // Previews.
  void set_preview_sender(preview::PreviewSender sender);
  void dispatch_preview(const payload::Payload& mirror, const preview::NotePreviewRequest& request);
  // (sent, aux id); the id is consumed even when nothing was sent.
  std::pair<bool, std::uint32_t> play_aux(aux_preview::AuxWindow window);
  void stop_aux(std::uint32_t aux_id);

  // Drum kits.
  std::vector<std::pair<std::size_t, drum_kit_worker::DrumKitLane>> drum_lanes(
      const payload::Payload& mirror);
  void schedule_drum_kits(const payload::Payload& mirror, const DrumSampleSource& store);
  std::vector<std::string> unprepared_drum_kits() const;

  // The meter names shared with the pump.
  std::shared_ptr<const SharedMeterIds> meter_ids() const { return meter_ids_; }
  std::shared_ptr<ProgramSlot> slot() const { return slot_; }
  drum_kit_worker::DrumKitWorker* drum_kit_worker() { return drum_kit_worker_.get(); }
  // Tests and diagnostics: the pool size and a copy of one instance's assignment.
  std::size_t instance_count() const;
  std::optional<std::string> assigned_track(std::size_t instance) const;
  std::shared_ptr<instrument_feed_slot::InstrumentFeedSlot> feed_slot(std::size_t instance) const;
  std::uint32_t next_aux_id_for_tests(std::uint32_t next);

 private:
  struct InstrumentDeriver {
    std::vector<InstrumentSlot> slots;
  };
  struct Publication {
    std::shared_ptr<instrument_feed_slot::InstrumentFeedSlot> slot;
    midi_feed::SharedFeed feed;
  };

  std::vector<Publication> assign_instances(const payload::Payload& mirror, std::uint32_t rate);
  // One lane per instance; an "ora" track's snapshot has the live "setInstrumentParam"
  // values of `overlay` laid over its "values".
  std::vector<mixer::InstrumentLane> build_lanes(const payload::Payload& mirror, const program::Derived& derived,
                                                 const mix_graph::LiveValues& overlay);

  std::shared_ptr<ProgramSlot> slot_;
  std::shared_ptr<SharedMeterIds> meter_ids_ = std::make_shared<SharedMeterIds>();
  std::mutex reported_track_overflow_mutex_;
  std::size_t reported_track_overflow_ = 0;
  std::mutex send_layout_mutex_;
  send_meters::SendMeterLayout send_layout_;
  std::mutex reported_send_overflow_mutex_;
  std::size_t reported_send_overflow_ = 0;
  std::mutex reported_telemetry_overflow_mutex_;
  std::size_t reported_telemetry_overflow_ = 0;
  std::shared_ptr<render_share::RenderShare> render_share_;
  mutable std::mutex amp_mutex_;
  amp_link::AmpResidence amp_residence_;
  mutable std::mutex cab_mutex_;
  cab_link::CabResidence cab_residence_;
  std::shared_ptr<const convolution::prepare::FftPlan> fft_plan_;
  std::shared_ptr<cab_convolvers::returns::KernelReturns> kernel_returns_;
  std::shared_ptr<amp_residence::AmpModelReturns> model_returns_;
  mutable std::mutex deriver_mutex_;
  std::optional<InstrumentDeriver> deriver_;
  // Feed slots replaced by `retune`, kept until no program refers to them and no reader
  // holds any of their feeds: an audio thread still polling the old program's slots (or
  // yet to adopt an old program) must never drop the last reference to a feed.
  std::vector<std::shared_ptr<instrument_feed_slot::InstrumentFeedSlot>> retired_slots_;
  MountPlanners mount_planners_;
  std::unique_ptr<drum_kit_worker::DrumKitWorker> drum_kit_worker_;
  std::mutex preview_mutex_;
  preview::PreviewState preview_;
  effect_bus_order::RenderWindow render_window_;
  std::atomic<std::uint32_t> sample_rate_;
};

}  // namespace tarvik_engine_host::program_slot
