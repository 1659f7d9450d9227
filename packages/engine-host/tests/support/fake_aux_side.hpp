// A stand-in for the preview receiver and render share behind a preview contract: an
// aux bank of any size that plays voices for a number of frames and logs their ends with
// the real bank's rules ((count << 32) | number at index count mod 8), published into a
// copy of the share's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "preview_contract.hpp"

namespace tarvik_test {

// An aux bank with the end-log rules of the real one: four voices, ends logged as
// (count << 32) | number at index count mod 8, published into a share copy.
struct FakeBank {
  struct Voice {
    std::uint32_t number;
    std::uint64_t left;
  };
  std::vector<Voice> pending;                // queued play commands
  std::vector<std::optional<Voice>> voices;  // slot order; any size, to test bursts
  std::array<std::uint64_t, 8> log{};
  std::uint32_t end_count = 0;
  std::uint32_t last_ended = 0;
  // The share.
  std::array<std::uint64_t, 8> share_log{};
  std::uint64_t head = 0;
  std::uint64_t played = 0;
  double rate = 44100.0;
  std::size_t channels = 2;
  std::uint64_t rendered_frames = 0;
  int drains = 0;

  void end(std::size_t slot) {
    const std::uint32_t number = voices[slot]->number;
    voices.erase(voices.begin() + static_cast<std::ptrdiff_t>(slot));
    end_count += 1;
    last_ended = number;
    log[end_count % 8] = (std::uint64_t{end_count} << 32) | number;
  }
};

class FakeSide final : public tarvik_engine_host::preview_contract::AuxSide {
 public:
  explicit FakeSide(FakeBank& bank) : b_(bank) {}
  void drain() override {
    ++b_.drains;
    for (const auto& v : b_.pending) b_.voices.push_back(v);
    b_.pending.clear();
  }
  std::vector<std::uint32_t> occupied() const override {
    std::vector<std::uint32_t> out;
    for (const auto& v : b_.voices)
      if (v) out.push_back(v->number);
    return out;
  }
  void render_into(std::size_t channels, std::span<float> buffer) override {
    EXPECT_EQ(channels, b_.channels);
    const std::uint64_t frames = buffer.size() / channels;
    EXPECT_LE(frames, tarvik_engine_host::preview_contract::kChunkFrames);
    for (float s : buffer) EXPECT_EQ(s, 0.0f);  // cleared before every chunk
    buffer[0] = 1.0f;
    b_.rendered_frames += frames;
    for (std::size_t i = 0; i < b_.voices.size();) {
      const std::uint64_t n = std::min(b_.voices[i]->left, frames);
      b_.voices[i]->left -= n;
      if (b_.voices[i]->left == 0) {
        b_.end(i);
      } else {
        ++i;
      }
    }
  }
  void retire(std::uint32_t number) override {
    for (std::size_t i = 0; i < b_.voices.size(); ++i) {
      if (b_.voices[i] && b_.voices[i]->number == number) {
        b_.end(i);
        return;
      }
    }
  }
  void publish_end_log() override {
    b_.share_log = b_.log;
    b_.head = (std::uint64_t{b_.end_count} << 32) | b_.last_ended;
  }
  std::uint64_t end_head() const override { return b_.head; }
  std::uint64_t end_log_entry(std::size_t index) const override { return b_.share_log.at(index); }
  double sample_rate() const override { return b_.rate; }
  std::size_t channel_count() const override { return b_.channels; }
  void add_played_frames(std::uint64_t frames) override { b_.played += frames; }

 private:
  FakeBank& b_;
};

}  // namespace tarvik_test
