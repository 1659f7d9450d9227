// Note and aux previews: the connection thread resolves a preview (session lookup,
// note planning, drum-zone choice, source check) into one fixed-size PreviewCommand and
// sends it through the command ring; the audio thread only applies commands and hands
// every spent command, and every source reference it lets go of, back through the return
// ring, so that the connection thread frees them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "aux_preview.hpp"
#include "drum_kit_prepare.hpp"
#include "drum_kit_worker.hpp"
#include "instrument.hpp"
#include "mixer.hpp"
#include "payload.hpp"
#include "preview_rings.hpp"
#include "soundfont_prepare.hpp"

namespace tarvik_engine_host::preview {

// Note commands address instances 0..255.
inline constexpr std::size_t kMaxPreviewInstance = 255;
inline constexpr std::size_t kRoundRobinCounters = 128;

using RoundRobin = std::array<std::uint64_t, kRoundRobinCounters>;

// The producing end of the command ring and the consuming end of the return ring.
class PreviewSender {
 public:
  explicit PreviewSender(std::shared_ptr<PreviewRings> rings) : rings_(std::move(rings)) {}

  // Connection thread (one producer: callers hold the installer's preview lock): frees
  // everything handed back so far, then queues `command`. False, with the command
  // dropped here, when the command ring is full.
  bool send(PreviewCommand command);

  // Connection thread: frees everything handed back so far; returns how many.
  std::size_t collect_returns();

 private:
  std::shared_ptr<PreviewRings> rings_;
};

// The consuming end of the command ring, the producing end of the return ring, and the
// aux bank.
class PreviewReceiver {
 public:
  explicit PreviewReceiver(std::shared_ptr<PreviewRings> rings) : returns_(std::move(rings)) {}

  // Audio thread, start of every block: applies queued commands (aux commands to the
  // aux bank, note commands to instance `instance` when it exists, with the "ora"
  // snapshot of the program's lane of the same index) and hands each spent command back.
  void drain_commands(std::span<instrument::InstrumentState> instruments,
                      const mixer::RenderProgram& program) noexcept;
  // The preview contract's form: applies aux commands only; note commands come back
  // unapplied.
  void drain_commands() noexcept;

  // Audio thread: renders the aux bank into `buffer` (see AuxBank::render_into).
  void render_aux(std::size_t channels, std::span<float> buffer, std::size_t sample_count) noexcept {
    returns_.flush();
    bank_.render_into(channels, buffer, sample_count, returns_);
  }

  // Preview contract: ends aux voice `number` as if it had played to its end.
  bool retire_aux(std::uint32_t number) noexcept {
    returns_.flush();
    return bank_.retire(number, returns_);
  }

  // Audio thread, after every block: publishes the aux end log into the share.
  void publish_aux_ends(render_share::RenderShare& share) const noexcept { bank_.publish_ends(share); }

  const aux_preview::AuxBank& aux_bank() const noexcept { return bank_; }
  const ReturnPath& return_path() const noexcept { return returns_; }

 private:
  template <class ApplyNote>
  void drain(ApplyNote&& apply_note) noexcept;

  ReturnPath returns_;
  aux_preview::AuxBank bank_;
};

// Connection thread: a new pair over empty rings, with an empty aux bank.
std::pair<PreviewSender, PreviewReceiver> preview_queue();

// Connection thread: the installer's preview bookkeeping (held under its preview lock).
struct PreviewState {
  RoundRobin round_robin{};
  std::optional<PreviewSender> sender;
  std::uint32_t next_aux_id = 0;
};

enum class NoteRequestKind { NoteOn, NoteOff, StopAll };

// A note preview request as the engine servant builds it.
struct NotePreviewRequest {
  std::string track_id;
  double key = 0.0;
  double velocity = 0.0;  // 0..1 scale
  NoteRequestKind kind = NoteRequestKind::NoteOn;
};

// Connection thread: the instance index that plays `track_id` (its position among the
// session's audible instrument tracks), or none.
std::optional<std::size_t> preview_slot(const payload::Payload& session, std::string_view track_id);

// Connection thread: the command that plays `request`, or none when it does not resolve.
// `planner` is the note planner of the instance that plays the track; `worker` (may be
// null) provides prepared drum kits at `sample_rate`. The caller sets the instance index.
std::optional<PreviewCommand> resolve(const payload::Payload& session, const NotePreviewRequest& request,
                                      tarvik_soundfont::prepare::NotePlanner& planner,
                                      RoundRobin& round_robin, const drum_kit_worker::DrumKitWorker* worker,
                                      std::uint32_t sample_rate);

// Connection thread: a SoundFont note for `track` (key already a byte).
std::optional<PreviewCommand> resolve_synth(const payload::Payload& track, const NotePreviewRequest& request,
                                            std::uint8_t key,
                                            tarvik_soundfont::prepare::NotePlanner& planner);

// Connection thread: a drum hit from `kit`; successive hits on one note entry cycle
// through the chosen zone's samples.
std::optional<PreviewCommand> resolve_sampler(const NotePreviewRequest& request, std::uint8_t key,
                                              RoundRobin& round_robin,
                                              const drum_kit_prepare::PreparedDrumKit& kit);

}  // namespace tarvik_engine_host::preview
