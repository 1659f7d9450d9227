// The audio side of the effect buses: 32 bus slots with their stage state and scratch,
// the pooled delay and reverb buffers, the effect telemetry, the amp pool and the
// convolver pool, built for one device rate before the audio thread runs.
//
// `EffectBusPool::create` and `retune` allocate (connection thread, device stopped);
// `adopt`, `reset` and `run_segment` run on the rendering thread and never allocate,
// free, lock or wait. State follows bus keys and stage ids, so a program that only
// changes a parameter keeps every delay line, reverb tail and compressor envelope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "amp_pool.hpp"
#include "amp_stage.hpp"
#include "cab_convolvers.hpp"
#include "compressor.hpp"
#include "convolution/prepare.hpp"
#include "delay.hpp"
#include "effect_bus_spec.hpp"
#include "effect_telemetry.hpp"
#include "eq_biquad.hpp"
#include "mixer.hpp"
#include "reverb.hpp"
#include "send_meters.hpp"
#include "track_meters.hpp"

namespace tarvik_engine_host::effect_bus {

inline constexpr std::size_t kBusSlots = 32;
inline constexpr std::size_t kStageSlots = 16;
inline constexpr std::size_t kSegmentFrames = 128;
inline constexpr std::size_t kScratchSamples = 2 * kSegmentFrames;
inline constexpr std::size_t kAuxSamples = kSegmentFrames;
inline constexpr std::size_t kBufferEntries = 8;

// The kind state of a stage slot; the alternative's index is the stage kind's code
// (equaliser, compressor, delay, reverb), std::monostate for a neural amp.
using KindState = std::variant<eq_biquad::EqState, compressor::CompressorState, delay::DelayState,
                               reverb::processor::ReverbState, std::monostate>;

// A cleared kind state of `kind`.
KindState cleared_kind(effect_chain::StageKind kind) noexcept;

struct StageSlot {
  amp_stage::AmpStageState amp;  // used by neural amp stages only
  KindState kind;
  std::uint64_t stage_id = 0;  // 0: free

  // Stage id 0, kind state cleared (equaliser), amp stage state vacated.
  void free() noexcept;
};

struct EffectBusSlot {
  std::array<float, kScratchSamples> scratch{};
  std::array<StageSlot, kStageSlots> stages;
  std::array<float, kAuxSamples> aux{};
  std::uint64_t bus_key = 0;
  std::uint64_t stage_count = 0;

  // Connection thread: zeroed buffers, 16 free stage slots (cabinet ramp for `rate`).
  static std::unique_ptr<EffectBusSlot> create(std::uint32_t rate);
};

// A pooled delay or reverb buffer. It is never zeroed on the audio thread: clearing it (a
// claim, a locate) sets its watermark to 0, and its owner reads every cell of a line at or
// past the watermark as zero. Each of the owner's lines is written from its first cell on,
// one cell a frame, so the watermark counts the frames written since the clear (raised by
// the owner as it writes) and cells below it hold what was written.
struct BufferEntry {
  std::vector<float> samples;  // 2 × max(ceil(2 fs), 2): two seconds of stereo
  std::uint64_t owner_key = 0;
  std::uint64_t owner_stage = 0;
  std::uint64_t written = 0;  // the watermark, frames
};

class EffectBufferPool {
 public:
  // Connection thread: 8 free, zeroed entries for `rate`.
  explicit EffectBufferPool(std::uint32_t rate);

  // Rendering thread: releases entries whose owner is gone or bypassed, then gives every
  // delay and reverb stage with coefficients (nonzero bus key and stage id) its entry or
  // the first free one, cleared (watermark 0).
  void adopt(std::span<const effect_bus_spec::EffectBus> buses) noexcept;
  // Rendering thread: the samples owned by (bus key, stage id), empty when none.
  std::span<float> owned(std::uint64_t bus_key, std::uint64_t stage_id) noexcept;
  // Rendering thread: the entry owned by (bus key, stage id), or null.
  BufferEntry* owned_entry(std::uint64_t bus_key, std::uint64_t stage_id) noexcept;
  // Rendering thread: every owned entry cleared (watermark 0; nothing is written).
  void clear_owned() noexcept;

  const std::array<BufferEntry, kBufferEntries>& entries() const noexcept { return entries_; }

 private:
  std::array<BufferEntry, kBufferEntries> entries_;
};

// How the runner reaches the connection's instrument instances.
class BusInstruments {
 public:
  virtual std::size_t count() const noexcept = 0;
  virtual bool sounding(std::size_t index) const noexcept = 0;
  // Adds instance `index`'s lane into the stereo interleaved `scratch` (`samples`
  // values) from timeline frame `start`.
  virtual void render_into(std::size_t index, const mixer::RenderProgram& program, std::uint64_t start,
                           std::span<float> scratch, std::size_t samples) noexcept = 0;
  // Adds instance `index`'s preview voices into `scratch`.
  virtual void render_preview_into(std::size_t index, std::span<float> scratch, std::size_t samples) noexcept = 0;

 protected:
  ~BusInstruments() = default;
};

// How the runner reaches the current device block's captured input.
class BusMonitor {
 public:
  // Adds frames [offset, offset + frames) of the captured block through `fold` into the
  // stereo interleaved `scratch` (`length` values).
  virtual void fold_segment_into(const effect_bus_spec::MonitorFold& fold, std::size_t offset, std::size_t frames,
                                 std::span<float> scratch, std::size_t length) const noexcept = 0;

 protected:
  ~BusMonitor() = default;
};

// What a segment mixes: 0 rolling (clips, instrument lanes, monitored input, every bus),
// 1 stopped with a monitored input (monitored input only, every bus), 2 stopped with
// sounding instruments (preview voices and monitored input, only buses that carry them
// or that an earlier active bus feeds).
enum class SegmentMode : std::uint8_t { Rolling = 0, Monitoring = 1, Previewing = 2 };

// One segment's device buffer and meters.
struct SegmentTarget {
  std::size_t channels = 2;
  std::span<float> output;  // interleaved
  std::size_t samples = 0;
  track_meters::TrackMeters* track_meters = nullptr;
  send_meters::SendMeters* send_meters = nullptr;  // only while send meters are watched
};

class EffectBusPool {
 public:
  // Connection thread (allocates): a pool for `rate` Hz with no buses.
  static std::unique_ptr<EffectBusPool> create(std::uint32_t rate);

  // Rendering thread: takes the bus plans of a newly installed program.
  void adopt(const mixer::RenderProgram& program) noexcept;
  // Rendering thread: silences all state, keeping every assignment (transport jumps). The
  // work stays small whatever the pools hold: the pooled buffers and the convolvers'
  // delay lines are cleared by their watermarks (nothing of them is written), and each
  // model core restores only the history its layers read. What follows sounds as if
  // everything had been zeroed.
  void reset() noexcept;
  // Connection thread, device stopped (allocates): rebuilds for `rate`; the caller then
  // adopts the current program again.
  void retune(std::uint32_t rate);

  // Rendering thread: renders every active bus of `program` for one segment of at most
  // 128 frames starting at timeline frame `start` and adds the results to the target's
  // output, its meters and later buses. `offset` is the segment's first frame within the
  // device block (for the monitored input).
  void run_segment(const mixer::RenderProgram& program, BusInstruments* instruments, std::uint64_t start,
                   const SegmentTarget& target, const BusMonitor* monitor, std::size_t offset,
                   SegmentMode mode) noexcept;

  std::uint32_t sample_rate() const noexcept { return rate_; }
  std::uint64_t adoptions() const noexcept { return adoptions_; }
  std::uint64_t resets() const noexcept { return resets_; }
  effect_telemetry::EffectTelemetry& telemetry() noexcept { return telemetry_; }
  const EffectBusSlot& slot(std::size_t i) const noexcept { return *slots_[i]; }
  EffectBufferPool& buffers() noexcept { return *buffers_; }
  amp_pool::AmpPool& amp_pool() noexcept { return *amp_pool_; }
  cab_convolvers::ConvolverPool* convolver_pool() noexcept { return convolvers_.get(); }
  const std::shared_ptr<const convolution::prepare::FftPlan>& fft_plan() const noexcept { return fft_plan_; }
  const std::shared_ptr<amp_residence::AmpModelReturns>& model_returns() const noexcept {
    return amp_pool_->model_returns();
  }
  std::shared_ptr<cab_convolvers::returns::KernelReturns> kernel_returns() const noexcept {
    return convolvers_ ? convolvers_->kernel_returns() : nullptr;
  }

 private:
  EffectBusPool() = default;

  void adopt_bus(EffectBusSlot& slot, const effect_bus_spec::EffectBus& bus) noexcept;
  void run_bus(std::size_t i, const effect_bus_spec::EffectBus& bus, std::size_t n, std::size_t frames,
               const SegmentTarget& target, std::span<bool, kBusSlots> active, std::size_t bus_count) noexcept;
  void run_stages(EffectBusSlot& slot, const effect_bus_spec::EffectBus& bus, std::size_t n) noexcept;

  std::array<std::unique_ptr<EffectBusSlot>, kBusSlots> slots_;
  std::unique_ptr<EffectBufferPool> buffers_;
  effect_telemetry::EffectTelemetry telemetry_;
  std::unique_ptr<amp_pool::AmpPool> amp_pool_;
  std::unique_ptr<cab_convolvers::ConvolverPool> convolvers_;
  std::shared_ptr<const convolution::prepare::FftPlan> fft_plan_;
  // Adoption's key lists, sized once so that adopting never allocates.
  std::array<amp_stage_spec::AmpStageKey, kBusSlots * kStageSlots> amp_keys_{};
  std::array<cab_convolvers::StageKey, kBusSlots * kStageSlots> cab_keys_{};
  // How many of each list the adopted program filled (the claims' retries read them).
  std::size_t amp_count_ = 0;
  std::size_t cab_count_ = 0;
  std::uint64_t adoptions_ = 0;
  std::uint64_t resets_ = 0;
  std::uint32_t rate_ = 0;
};

}  // namespace tarvik_engine_host::effect_bus
