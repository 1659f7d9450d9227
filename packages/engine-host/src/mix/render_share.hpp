// The lock-free record through which the audio thread and the other threads of one
// audio connection talk (the connection thread, the transport and meter pump, the device
// layer). Every field has one writer thread. Each is either an atomic word or one of a
// group of fields protected by a sequence counter; nobody ever locks the share.
//
// Sequence-counted fields are std::atomic (a plain field read while written would be a
// data race). The writer stores them with release ordering and readers load them with
// acquire ordering (plain moves on x86), so a reader that sees any new field value also
// sees the counter made odd before it, and the protocol needs no standalone fences.
//
// Writer: counter += 1 (becomes odd), fields, counter = old + 2 (release).
// Reader: counter (acquire), odd -> give up; fields; counter again, changed -> give up.
//         A reader that gave up keeps its previous copy and tries again later; it never
//         spins.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace tarvik_engine_host::render_share {

inline constexpr std::size_t kMeterSlots = 64;
inline constexpr std::size_t kMeterRecordFloats = 4;  // held peak L, R, RMS L, R
inline constexpr std::size_t kBeatLogEntries = 16;
inline constexpr std::size_t kAuxEndLogEntries = 8;
inline constexpr std::size_t kTelemetrySlots = 64;
inline constexpr std::size_t kTelemetryValues = 2 * kTelemetrySlots;

// Metronome command codes, the low two bits of the command word.
enum class MetronomeCommand : std::uint64_t { StartCountIn = 1, ExitCountIn = 2, CancelCountIn = 3 };

using MeterRecord = std::array<float, kMeterRecordFloats>;

// The track-meter snapshot the pump copies (read_meters).
struct MeterSnapshot {
  std::array<MeterRecord, kMeterSlots> records{};
  MeterRecord master{};
  std::uint64_t layout_id = 0;
  std::uint64_t reported_seq = 0;
  std::uint64_t clip_left = 0;
  std::uint64_t clip_right = 0;
  std::uint32_t master_clip_bits = 0;
  bool operator==(const MeterSnapshot&) const = default;
};

// The send-meter snapshot.
struct SendSnapshot {
  std::array<MeterRecord, kMeterSlots> records{};
  std::uint64_t watch_generation = 0;
  std::uint64_t layout_id = 0;
  std::uint64_t reported_seq = 0;
  std::uint64_t clip_left = 0;
  std::uint64_t clip_right = 0;
  bool operator==(const SendSnapshot&) const = default;
};

// One effect-telemetry publication.
struct TelemetrySnapshot {
  std::array<float, kTelemetryValues> values{};
  std::uint64_t layout_id = 0;
  std::uint64_t watch_generation = 0;
  std::uint64_t ticket = 0;
  std::uint32_t stale_blocks = 0;
  bool operator==(const TelemetrySnapshot&) const = default;
};

// A loop region in frames; (0, 0) means no loop.
struct LoopRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const LoopRegion&) const = default;
};

// The applied-loop record the audio thread publishes for the pump.
struct AppliedLoop {
  std::uint64_t played_frames = 0;
  std::uint64_t position = 0;
  LoopRegion region;
  bool operator==(const AppliedLoop&) const = default;
};

// Where the render's transport stood when it last applied a locate or a loop region:
// the played-frame count at the start of that block, the position it rendered from and
// the loop in force. Between two such records the position follows from the count alone.
struct AppliedPosition {
  std::uint64_t played_frames = 0;
  std::uint64_t position = 0;
  LoopRegion region;
  std::uint64_t locate_generation = 0;  // the locate request in force
  bool operator==(const AppliedPosition&) const = default;
};

// The latest applied-position record and the one before it (`count` records published
// so far; `previous` means something only when count >= 2).
struct AppliedPositions {
  AppliedPosition latest;
  AppliedPosition previous;
  std::uint64_t count = 0;
  bool operator==(const AppliedPositions&) const = default;
};

// Any thread: raises `word` to `value` unless it is already higher (atomic maximum).
// Acknowledgement words only ever increase this way.
inline void raise_to(std::atomic<std::uint64_t>& word, std::uint64_t value) noexcept {
  std::uint64_t seen = word.load(std::memory_order_relaxed);
  while (seen < value &&
         !word.compare_exchange_weak(seen, value, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

// Writer side of a sequence counter: begin() makes it odd, the destructor publishes.
class SeqWrite {
 public:
  explicit SeqWrite(std::atomic<std::uint64_t>& counter) noexcept
      : counter_(counter), old_(counter.fetch_add(1, std::memory_order_acq_rel)) {}
  ~SeqWrite() { counter_.store(old_ + 2, std::memory_order_release); }
  SeqWrite(const SeqWrite&) = delete;
  SeqWrite& operator=(const SeqWrite&) = delete;
  // The counter value this write publishes.
  std::uint64_t published() const noexcept { return old_ + 2; }

 private:
  std::atomic<std::uint64_t>& counter_;
  std::uint64_t old_;
};

// Reader side: runs `copy` between the two counter loads; true when the copy is
// consistent, and then `*seen` (when given) is the counter value the copy belongs to.
// `copy` must only read the protected fields, with acquire loads.
template <class Copy>
bool seq_read(const std::atomic<std::uint64_t>& counter, Copy&& copy,
              std::uint64_t* seen = nullptr) noexcept {
  const std::uint64_t before = counter.load(std::memory_order_acquire);
  if ((before & 1U) != 0) {
    return false;
  }
  copy();
  if (counter.load(std::memory_order_acquire) != before) {
    return false;
  }
  if (seen != nullptr) {
    *seen = before;
  }
  return true;
}

class RenderShare {
 public:
  // Device layer: a share for a device at `sample_rate` Hz with `channel_count` samples
  // per frame (0 is taken as 1). Every other field starts at 0.
  RenderShare(std::uint32_t sample_rate, std::uint16_t channel_count) noexcept;
  static std::shared_ptr<RenderShare> make(std::uint32_t sample_rate, std::uint16_t channel_count);

  RenderShare(const RenderShare&) = delete;
  RenderShare& operator=(const RenderShare&) = delete;

  // ---- track meters: audio writes, pump reads ----
  // Audio thread: publishes the track-meter snapshot under `meter_seq`.
  void publish_track_meters(const MeterSnapshot& snapshot) noexcept;
  // Pump: copies the snapshot into `out` when it reads consistently; else leaves `out`.
  bool read_meters(MeterSnapshot& out) const noexcept;

  // ---- send meters ----
  // Audio thread: publishes the send-meter snapshot under `send_seq`.
  void publish_send_meters(const SendSnapshot& snapshot) noexcept;
  // Pump: copies the snapshot into `out` when it reads consistently; else leaves `out`.
  bool read_send_meters(SendSnapshot& out) const noexcept;

  // ---- effect telemetry ----
  void publish_telemetry(const TelemetrySnapshot& snapshot) noexcept;  // audio thread
  bool read_telemetry(TelemetrySnapshot& out) const noexcept;          // pump
  // Tests: the record stays mid-write (its counter odd) while the result lives.
  SeqWrite hold_telemetry_write_for_tests() noexcept { return SeqWrite(telemetry_seq_); }

  // ---- logs: copied whole, then announced by the head word (release) ----
  // Audio thread: copies `entries` into the beat log and stores `head`.
  void publish_beat_log(std::span<const std::uint64_t, kBeatLogEntries> entries, std::uint64_t head) noexcept;
  // Audio thread: copies `entries` into the aux-end log and stores `head`.
  void publish_aux_end_log(std::span<const std::uint64_t, kAuxEndLogEntries> entries,
                           std::uint64_t head) noexcept;
  // Pump: the head words (acquire) and single log entries (relaxed; the caller checks
  // each entry's count because the audio thread may overwrite entries meanwhile).
  std::uint64_t beat_head() const noexcept { return beat_head_.load(std::memory_order_acquire); }
  std::uint64_t beat_log_entry(std::size_t i) const noexcept {
    return beat_log_[i % kBeatLogEntries].load(std::memory_order_relaxed);
  }
  std::uint64_t aux_end_head() const noexcept { return aux_end_head_.load(std::memory_order_acquire); }
  std::uint64_t aux_end_log_entry(std::size_t i) const noexcept {
    return aux_end_log_[i % kAuxEndLogEntries].load(std::memory_order_relaxed);
  }

  // ---- locate ----
  // Connection thread: asks the audio thread to jump to `frame`; `played_frames` is the
  // played-frame count at the time of the request.
  void request_locate(std::uint64_t frame, std::uint64_t played_frames) noexcept;
  std::uint64_t locate_generation() const noexcept {
    return locate_generation_.load(std::memory_order_acquire);
  }
  std::uint64_t locate_frame() const noexcept { return locate_frame_.load(std::memory_order_acquire); }
  std::uint64_t locate_played_frames() const noexcept {
    return locate_played_frames_.load(std::memory_order_acquire);
  }

  // ---- loop request and its hand-shake ----
  // Connection thread: requests a loop region ((0, 0) for none).
  void request_loop(LoopRegion region) noexcept;
  // Audio thread: the latest request and its sequence value, when it reads consistently.
  bool read_loop_request(LoopRegion& out, std::uint64_t& seq) const noexcept;
  // Audio thread: whether the pump adopted the last applied loop (loop_applied == loop_ack).
  bool loop_acknowledged() const noexcept {
    return loop_applied_.load(std::memory_order_acquire) == loop_ack_.load(std::memory_order_acquire);
  }
  // Audio thread: publishes the applied-loop record, then stores `request_seq` into
  // loop_applied (release).
  void publish_applied_loop(const AppliedLoop& applied, std::uint64_t request_seq) noexcept;
  // Pump: the applied-loop record when it reads consistently.
  bool read_applied_loop(AppliedLoop& out) const noexcept;
  std::uint64_t loop_applied() const noexcept { return loop_applied_.load(std::memory_order_acquire); }
  // Pump: adopts an applied loop (release store).
  void acknowledge_loop(std::uint64_t applied) noexcept {
    loop_ack_.store(applied, std::memory_order_release);
  }

  // ---- applied positions ----
  // Audio thread: publishes a record (the latest becomes the previous one).
  void publish_applied_position(const AppliedPosition& record) noexcept;
  // Any thread: both records when they read consistently.
  bool read_applied_positions(AppliedPositions& out) const noexcept;

  // ---- played frames and latency ----
  void add_played_frames(std::uint64_t frames) noexcept {  // audio thread
    played_frames_.fetch_add(frames, std::memory_order_acq_rel);
  }
  std::uint64_t played_frames() const noexcept { return played_frames_.load(std::memory_order_acquire); }
  void set_output_latency_frames(std::uint64_t frames) noexcept {  // audio thread
    output_latency_frames_.store(frames, std::memory_order_relaxed);
  }
  std::uint64_t output_latency_frames() const noexcept {
    return output_latency_frames_.load(std::memory_order_relaxed);
  }

  // ---- acknowledgements (pump, atomic maximum) ----
  void acknowledge_track_meters(std::uint64_t seq) noexcept { raise_to(track_meter_ack_, seq); }
  void acknowledge_send_meters(std::uint64_t seq) noexcept { raise_to(send_meter_ack_, seq); }
  void acknowledge_telemetry(std::uint64_t ticket) noexcept { raise_to(telemetry_ack_, ticket); }
  std::uint64_t track_meter_ack() const noexcept { return track_meter_ack_.load(std::memory_order_acquire); }
  std::uint64_t send_meter_ack() const noexcept { return send_meter_ack_.load(std::memory_order_acquire); }
  std::uint64_t telemetry_ack() const noexcept { return telemetry_ack_.load(std::memory_order_acquire); }

  // ---- watch and command words (connection thread writes, audio reads once a block) ----
  // Low 32 bits: send-meter watchers (saturating); high 32 bits: watch generation.
  void store_send_watch(std::uint64_t word) noexcept { send_watch_.store(word, std::memory_order_release); }
  std::uint64_t send_watch() const noexcept { return send_watch_.load(std::memory_order_acquire); }
  // Audio thread: send meters count as watched when both count and generation are non-zero.
  static bool send_watched(std::uint64_t word) noexcept {
    return (word & 0xffff'ffffU) != 0 && (word >> 32) != 0;
  }
  // (watch generation << 1) | watched.
  void store_telemetry_watch(std::uint64_t word) noexcept {
    telemetry_watch_.store(word, std::memory_order_release);
  }
  std::uint64_t telemetry_watch() const noexcept { return telemetry_watch_.load(std::memory_order_acquire); }
  // Connection thread: stores (fresh sequence << 2) | code and returns the word.
  std::uint64_t post_metronome_command(MetronomeCommand code) noexcept;
  std::uint64_t metronome_command() const noexcept {
    return metronome_command_.load(std::memory_order_acquire);
  }

  // ---- device and transport ----
  std::uint32_t sample_rate() const noexcept { return sample_rate_.load(std::memory_order_acquire); }
  void set_sample_rate(std::uint32_t rate) noexcept { sample_rate_.store(rate, std::memory_order_release); }
  std::uint16_t channel_count() const noexcept { return channel_count_.load(std::memory_order_acquire); }
  void set_channel_count(std::uint16_t count) noexcept {
    channel_count_.store(count == 0 ? 1 : count, std::memory_order_release);
  }
  bool playing() const noexcept { return playing_.load(std::memory_order_acquire); }
  void set_playing(bool playing) noexcept { playing_.store(playing, std::memory_order_release); }

 private:
  template <std::size_t N>
  using Floats = std::array<std::atomic<float>, N>;
  using Word = std::atomic<std::uint64_t>;

  // Track meters under meter_seq.
  Word meter_seq_{0};
  std::array<Floats<kMeterRecordFloats>, kMeterSlots> track_meter_records_{};
  Floats<kMeterRecordFloats> master_record_{};
  Word track_layout_id_{0};
  Word track_reported_seq_{0};
  Word track_clip_left_{0};
  Word track_clip_right_{0};
  std::atomic<std::uint32_t> master_clip_bits_{0};
  Word track_meter_ack_{0};

  // Send meters under send_seq.
  Word send_seq_{0};
  std::array<Floats<kMeterRecordFloats>, kMeterSlots> send_meter_records_{};
  Word send_watch_generation_{0};
  Word send_layout_id_{0};
  Word send_reported_seq_{0};
  Word send_clip_left_{0};
  Word send_clip_right_{0};
  Word send_meter_ack_{0};
  Word send_watch_{0};

  // Effect telemetry under telemetry_seq.
  Word telemetry_seq_{0};
  Floats<kTelemetryValues> telemetry_values_{};
  Word telemetry_layout_id_{0};
  Word telemetry_watch_generation_{0};
  Word telemetry_ticket_{0};
  std::atomic<std::uint32_t> telemetry_stale_blocks_{0};
  Word telemetry_ack_{0};
  Word telemetry_watch_{0};

  // Logs.
  std::array<Word, kBeatLogEntries> beat_log_{};
  Word beat_head_{0};
  std::array<Word, kAuxEndLogEntries> aux_end_log_{};
  Word aux_end_head_{0};

  // Played frames, latency.
  Word played_frames_{0};
  Word output_latency_frames_{0};

  // Locate.
  Word locate_generation_{0};
  Word locate_frame_{0};
  Word locate_played_frames_{0};

  // Loop request under loop_request_seq.
  Word loop_request_seq_{0};
  Word loop_request_start_{0};
  Word loop_request_end_{0};
  Word loop_applied_{0};
  // Applied-loop record under applied_seq; the current slot is (applied_seq >> 1) & 1.
  Word applied_seq_{0};
  Word applied_played_frames_{0};
  Word applied_position_{0};
  std::array<std::array<Word, 2>, 2> applied_loop_slots_{};
  Word loop_ack_{0};

  // Applied positions under position_seq: [0] latest, [1] previous; each played frames,
  // position, loop start, loop end, locate generation.
  Word position_seq_{0};
  Word position_count_{0};
  std::array<std::array<Word, 5>, 2> position_records_{};

  // Metronome.
  Word metronome_command_{0};
  Word metronome_command_count_{0};

  // Device and transport.
  std::atomic<std::uint32_t> sample_rate_;
  std::atomic<std::uint16_t> channel_count_;
  std::atomic<bool> playing_{false};
};

}  // namespace tarvik_engine_host::render_share
