// Shared fixtures for the duplex library's tests: simulated device tables, a recording
// callback and a capture of diagnostic lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diag.hpp"
#include "duplex_callback.hpp"
#include "sim_control.hpp"

namespace tarvik_test {

namespace sim = tarvik_platform::coreaudio_sim;
using tarvik_platform::sim_audio::DeviceSpec;
using tarvik_platform::sim_audio::DeviceTable;
using tarvik_platform::sim_audio::Driver;

inline DeviceSpec device(std::string uid, std::uint32_t ins, std::uint32_t outs, double rate = 48000.0) {
  DeviceSpec d;
  d.name = uid + " name";
  d.uid = std::move(uid);
  d.input_channels = ins;
  d.output_channels = outs;
  d.sample_rate = rate;
  return d;
}

// One duplex device "Duplex" (2 in / 2 out), a microphone "Mic" (2 in) and speakers
// "Speakers" (2 out); defaults Duplex both ways.
inline DeviceTable standard_table() {
  DeviceTable t;
  t.devices = {device("Duplex", 2, 2), device("Mic", 2, 0), device("Speakers", 0, 2)};
  t.default_input = "Duplex";
  t.default_output = "Duplex";
  return t;
}

// Diagnostic lines written while it lives.
class DiagCapture {
 public:
  DiagCapture() {
    std::lock_guard lock(mutex());
    store().clear();
    tarvik_common::diag::set_sink_for_tests(&DiagCapture::sink);
  }
  ~DiagCapture() { tarvik_common::diag::set_sink_for_tests(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex());
    return store();
  }

 private:
  static void sink(std::string_view line) {
    std::lock_guard lock(mutex());
    std::string l(line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    store().push_back(std::move(l));
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
};

// Records what the unit hands over; fills the output with a constant or a ramp on
// channel 0. Buffers are sized up front so `process` never allocates.
class Recorder : public tarvik_coreaudio_duplex::DuplexCallback {
 public:
  explicit Recorder(std::size_t history = 0) : history_(history, 0.0f) {}

  void process(tarvik_coreaudio_duplex::CaptureView capture, std::span<float> output,
               tarvik_coreaudio_duplex::BlockTiming timing) noexcept override {
    const std::size_t n = std::min(capture.samples.size(), last_capture.size());
    std::copy_n(capture.samples.begin(), n, last_capture.begin());
    last_capture_size = capture.samples.size();
    last_channels = capture.channels;
    last_output_size = output.size();
    last_timing = timing;
    if (calls.load(std::memory_order_relaxed) == 0) first_timing = timing;
    const std::uint32_t frames = timing.frames;
    const std::size_t out_channels = frames == 0 ? 0 : output.size() / frames;
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = output_value;
    if (ramp_out && out_channels > 0) {
      for (std::uint32_t f = 0; f < frames; ++f) {
        output[f * out_channels] = static_cast<float>(ramp_counter % 65536) / 65536.0f;
        ++ramp_counter;
      }
    }
    // Channel 0 of the input, kept in order (with `history_from_sound`, from its first
    // sample that is not zero).
    if (capture.channels > 0) {
      std::size_t used = history_used.load(std::memory_order_relaxed);
      for (std::uint32_t f = 0; f < frames && used < history_.size(); ++f) {
        const float sample = capture.samples[f * capture.channels];
        if (used == 0 && history_from_sound && sample == 0.0f) continue;
        history_[used++] = sample;
      }
      history_used.store(used, std::memory_order_release);
    }
    calls.fetch_add(1, std::memory_order_release);
  }
  void reconfigure(std::uint32_t rate, std::uint16_t channels) override {
    reconfigured.emplace_back(rate, channels);
  }

  // Safe to call while the unit runs: the samples it gives are written for good.
  std::span<const float> history() const { return {history_.data(), history_used.load(std::memory_order_acquire)}; }

  std::atomic<std::uint64_t> calls{0};
  std::vector<float> last_capture = std::vector<float>(65536, 0.0f);
  std::size_t last_capture_size = 0;
  std::uint32_t last_channels = 0;
  std::size_t last_output_size = 0;
  tarvik_coreaudio_duplex::BlockTiming last_timing{};
  tarvik_coreaudio_duplex::BlockTiming first_timing{};
  float output_value = 0.5f;
  bool ramp_out = false;
  bool history_from_sound = false;
  std::uint64_t ramp_counter = 0;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> reconfigured;

 private:
  std::vector<float> history_;
  std::atomic<std::size_t> history_used{0};
};

}  // namespace tarvik_test
