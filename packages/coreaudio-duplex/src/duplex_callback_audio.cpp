// The render callback of the duplex unit: runs on the device's I/O thread; no lock, no
// allocation, no system call beyond AudioUnitRender and zero-filling.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "duplex_callback.hpp"

namespace tarvik_coreaudio_duplex {

OSStatus render_trampoline(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timestamp,
                           UInt32 /*bus*/, UInt32 frames, AudioBufferList* output) noexcept {
  auto* state = static_cast<CallbackState*>(ref);

  // 1. Only one interleaved buffer, non-null, 4-byte aligned, whole floats, is usable.
  std::span<float> slice;
  bool have_slice = false;
  if (output != nullptr && output->mNumberBuffers == 1 && output->mBuffers[0].mData != nullptr &&
      reinterpret_cast<std::uintptr_t>(output->mBuffers[0].mData) % 4 == 0 &&
      output->mBuffers[0].mDataByteSize % 4 == 0) {
    slice = std::span<float>(static_cast<float*>(output->mBuffers[0].mData),
                             output->mBuffers[0].mDataByteSize / 4);
    have_slice = true;
  } else if (output != nullptr) {
    for (UInt32 i = 0; i < output->mNumberBuffers; ++i) {
      if (output->mBuffers[i].mData != nullptr) {
        std::memset(output->mBuffers[i].mData, 0, output->mBuffers[i].mDataByteSize);
      }
    }
  }

  // 2. Timing.
  const BlockTiming timing{timestamp != nullptr ? timestamp->mSampleTime : 0.0,
                           timestamp != nullptr ? timestamp->mHostTime : 0, state->sample_rate, frames};

  auto refuse = [&]() noexcept {
    if (!slice.empty()) std::memset(slice.data(), 0, slice.size_bytes());
    state->dispatch.refused->fetch_add(1, std::memory_order_relaxed);
    return noErr;
  };

  // 3. Never more than the capture buffer holds.
  CaptureList& capture = state->capture;
  if (frames > capture.capacity_frames) return refuse();

  // 4. The list is reset to the whole buffer before every pull: a short delivery must
  // not shrink the next one.
  capture.list.mNumberBuffers = 1;
  capture.list.mBuffers[0].mNumberChannels = capture.channels;
  capture.list.mBuffers[0].mDataByteSize = static_cast<UInt32>(capture.buffer.size() * sizeof(float));
  capture.list.mBuffers[0].mData = capture.buffer.data();
  if (AudioUnitRender(state->unit, flags, timestamp, 1, frames, &capture.list) != noErr) return refuse();

  // 5. The whole block or nothing.
  const std::size_t wanted = static_cast<std::size_t>(frames) * capture.channels;
  const std::size_t delivered =
      std::min<std::size_t>(capture.buffer.size(), capture.list.mBuffers[0].mDataByteSize / sizeof(float));
  if (delivered < wanted) return refuse();

  // 6. Somewhere to put the output.
  if (!have_slice) return refuse();

  // 7.
  state->dispatch.callback->process(
      CaptureView{std::span<const float>(capture.buffer.data(), wanted), capture.channels}, slice, timing);
  return noErr;
}

}  // namespace tarvik_coreaudio_duplex
