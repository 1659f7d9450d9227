// The simulated stream's thread: the only code of the simulated backend that runs per
// cycle. It allocates nothing, reads no platform property and reports nothing; the data
// callback gets the stream's own buffer.
#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "sim_backend.hpp"

namespace tarvik_platform::audio_devices::sim_backend {

std::int64_t frames_to_ns_up(std::uint64_t frames, std::uint32_t rate) noexcept {
  if (rate == 0) return 0;
  const unsigned __int128 num = static_cast<unsigned __int128>(frames) * 1'000'000'000u;
  return static_cast<std::int64_t>((num + rate - 1) / rate);
}

namespace {

timespec to_timespec(std::int64_t ns) noexcept {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

void SimStream::run() noexcept {
  const std::int64_t start = now().count();
  const std::int64_t heard_ns = frames_to_ns_up(plan_.frames + plan_.latency_frames, plan_.rate);
  const std::int64_t block_ns = frames_to_ns_up(plan_.frames, plan_.rate);
  sim_audio::InputCursor input_cursor;
  for (std::uint64_t k = 1; !stop_.load(std::memory_order_acquire); ++k) {
    // Deadline k: k buffers after the start, on the exact frame clock.
    const auto num = static_cast<unsigned __int128>(k) * plan_.frames * 1'000'000'000u;
    const timespec due = to_timespec(start + static_cast<std::int64_t>(num / plan_.rate));
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    if (stop_.load(std::memory_order_acquire)) break;
    // A device that has gone calls back no more; its loss was reported by the thread
    // that saw it go.
    if (gone_.load(std::memory_order_acquire)) continue;
    const Instant callback = now();
    std::span<float> block(buffer_.data(), buffer_.size());
    if (plan_.output) {
      for (float& s : block) s = 0.0f;
      out_(block, OutputInfo{callback, callback + Instant(heard_ns)});
    } else {
      // The device's input signal, as the duplex unit's input element delivers it.
      sim_audio::generate_input(plan_.input, plan_.rate, plan_.channels, plan_.frames, input_cursor, block.data());
      in_(std::span<const float>(block), InputInfo{callback, callback - Instant(block_ns)});
    }
  }
}

}  // namespace tarvik_platform::audio_devices::sim_backend
