// Render side of the simulated HAL output unit: runs on a driver's thread, never
// allocates, frees or locks.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "sim_input_signal.hpp"
#include "sim_state.hpp"

namespace tarvik_platform::coreaudio_sim {
namespace {
// Runs one render cycle of the simulated unit and serves the input pull that the client's callback
// makes from inside it. run_cycle calls the callback, then copies what it played into the loopback
// buffer. AudioUnitRender, called from that callback, fills the client's buffer from JACK ports,
// the loopback buffer or a generated signal. Because the copy follows the callback, a loopback
// read gets the previous cycle's output. The fault globals let another thread make coming renders
// fail or come up short.
thread_local bool t_in_render = false;
}  // namespace

namespace detail {
std::atomic<OSStatus> g_render_status{0};
std::atomic<UInt32> g_render_short{0};
std::atomic<int> g_render_times{0};

bool run_cycle(SimAudioUnit* unit, UInt32 frames, const AudioTimeStamp& ts, AudioBufferList* list) noexcept {
  // Counted before running is read, both seq_cst: a thread that clears running and then reads
  // in_flight as zero knows no callback is in progress, and none starts until running is set
  // again.
  unit->in_flight.fetch_add(1, std::memory_order_seq_cst);
  if (!unit->running.load(std::memory_order_seq_cst)) {
    unit->in_flight.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  AudioUnitRenderActionFlags flags = 0;
  t_in_render = true;
  unit->callback.inputProc(unit->callback.inputProcRefCon, &flags, &ts, 0, frames, list);
  t_in_render = false;
  // What the unit played becomes the next cycle's loopback input.
  if (list != nullptr && list->mNumberBuffers == 1 && list->mBuffers[0].mData != nullptr &&
      unit->out_channels > 0) {
    // Whole interleaved frames in the buffer: 4096 bytes of stereo floats give 4096 / 4 / 2 = 512.
    // The size is read after the callback, so a callback that shrinks it shortens the loopback
    // too.
    const std::size_t have = list->mBuffers[0].mDataByteSize / sizeof(float) / unit->out_channels;
    const std::size_t n = std::min<std::size_t>(
        {have, static_cast<std::size_t>(frames), unit->loopback.size() / unit->out_channels});
    std::memcpy(unit->loopback.data(), list->mBuffers[0].mData, n * unit->out_channels * sizeof(float));
    unit->loopback_frames = static_cast<UInt32>(n);
  }
  unit->cycles.fetch_add(1, std::memory_order_relaxed);
  unit->in_flight.fetch_sub(1, std::memory_order_seq_cst);
  return true;
}
}  // namespace detail

bool in_render_call() noexcept { return t_in_render; }

// A positive times hits that many renders, a negative one every render until replaced, and zero
// none. It is stored last, so a render that sees the new count also sees the new status and byte
// count.
void set_render_fault(OSStatus status, UInt32 short_bytes, int times) {
  detail::g_render_status.store(status);
  detail::g_render_short.store(short_bytes);
  detail::g_render_times.store(times);
}

}  // namespace tarvik_platform::coreaudio_sim

using tarvik_platform::coreaudio_sim::detail::g_render_short;
using tarvik_platform::coreaudio_sim::detail::g_render_status;
using tarvik_platform::coreaudio_sim::detail::g_render_times;
using Kind = tarvik_platform::sim_audio::InputSignal::Kind;

namespace {
// Consumes one use of the render fault; true when one applies.
bool take_render_fault() noexcept {
  int t = g_render_times.load();
  while (t != 0) {
    if (t < 0) return true;
    // A failed exchange reloads t, so concurrent renders can't take the count below zero, where it
    // would mean unlimited.
    if (g_render_times.compare_exchange_weak(t, t - 1)) return true;
  }
  return false;
}
}  // namespace

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData) {
  if (inUnit == nullptr) return kAudio_ParamError;
  if (inOutputBusNumber != 1 || inUnit->enable_input == 0) return kAudioUnitErr_InvalidElement;
  if (inNumberFrames > inUnit->max_frames) return kAudioUnitErr_TooManyFramesToProcess;
  if (ioData == nullptr || ioData->mNumberBuffers < 1) return kAudio_ParamError;
  OSStatus fault = noErr;
  UInt32 short_bytes = 0;
  // Calls refused above use up no fault. A noErr status with a byte count gives a successful but
  // short render.
  if (take_render_fault()) {
    fault = g_render_status.load();
    short_bytes = g_render_short.load();
  }
  if (fault != noErr) return fault;
  AudioBuffer& b = ioData->mBuffers[0];
  const UInt32 ch = inUnit->in_channels;
  const std::size_t samples = static_cast<std::size_t>(inNumberFrames) * ch;
  if (b.mData == nullptr || b.mDataByteSize < samples * sizeof(float)) return kAudio_ParamError;
  auto* out = static_cast<float*>(b.mData);
  if (!inUnit->jack_capture.empty()) {
    // The JACK driver: the server's capture ports are the input.
    for (UInt32 i = 0; i < inNumberFrames; ++i) {
      for (UInt32 c = 0; c < ch; ++c) {
        const float* port = c < inUnit->jack_capture.size() ? inUnit->jack_capture[c] : nullptr;
        out[static_cast<std::size_t>(i) * ch + c] = port != nullptr ? port[i] : 0.0f;
      }
    }
    inUnit->input_cursor.frame += inNumberFrames;
  } else if (inUnit->input.kind == Kind::Loopback) {
    // The unit's own output of the previous cycle, channel for channel.
    for (UInt32 i = 0; i < inNumberFrames; ++i) {
      for (UInt32 c = 0; c < ch; ++c) {
        const bool have = c < inUnit->out_channels && i < inUnit->loopback_frames;
        out[static_cast<std::size_t>(i) * ch + c] =
            have ? inUnit->loopback[static_cast<std::size_t>(i) * inUnit->out_channels + c] : 0.0f;
      }
    }
    inUnit->input_cursor.frame += inNumberFrames;
  } else {
    tarvik_platform::sim_audio::generate_input(inUnit->input, inUnit->rate, ch, inNumberFrames, inUnit->input_cursor,
                                               out);
  }
  const UInt32 bytes = static_cast<UInt32>(samples * sizeof(float));
  // All samples are written; only the reported size shrinks. For 4096 bytes, a shortfall of 1024
  // reports 3072, and 5000 reports 0 instead of wrapping. A caller reusing the list must restore
  // the size, or the capacity check above refuses it.
  b.mDataByteSize = short_bytes >= bytes ? 0 : bytes - short_bytes;
  b.mNumberChannels = ch;
  return noErr;
}
