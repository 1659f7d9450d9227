// The preview-contract host has no audio device, so its connection plays the audio
// thread's part for aux previews: it drains the installer's preview commands, renders
// the aux bank for the time a test advances the clock, publishes the bank's end log
// into the render share and reports the previews that ended.
//
// The contract reaches the preview receiver and the render share through `AuxSide`,
// the handful of operations the audio thread itself performs on them; the connection
// wiring supplies the implementation over the real receiver and share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "payload.hpp"

namespace tarvik_engine_host::preview {
class PreviewReceiver;
}
namespace tarvik_engine_host::render_share {
class RenderShare;
}

namespace tarvik_engine_host::preview_contract {

using payload::Payload;

// Frames rendered per chunk of the scratch buffer.
inline constexpr std::size_t kChunkFrames = 512;
// Ends reported per operation: the newest ones of a burst.
inline constexpr std::uint32_t kMaxReportedEnds = 4;
// Entries of the share's aux-end log.
inline constexpr std::size_t kEndLogEntries = 8;

// Connection thread: the preview receiver and render share as the audio thread uses
// them (drain at the start of a block, render, publish after the block).
class AuxSide {
 public:
  virtual ~AuxSide() = default;
  // Applies every queued aux command to the aux bank (preview commands only).
  virtual void drain() = 0;
  // The numbers of the occupied aux voices, in slot order.
  virtual std::vector<std::uint32_t> occupied() const = 0;
  // Adds the sounding voices into `interleaved` (frames × channels samples) and ends
  // voices that reach their end.
  virtual void render_into(std::size_t channels, std::span<float> interleaved) = 0;
  // Ends the voice with that number as if it had played out; nothing when none has it.
  virtual void retire(std::uint32_t number) = 0;
  // Copies the bank's end log into the share and stores its head word (release).
  virtual void publish_end_log() = 0;
  // The share's aux-end head word (acquire): upper 32 bits count, lower the last id.
  virtual std::uint64_t end_head() const = 0;
  // One entry of the share's aux-end log: (count << 32) | aux number.
  virtual std::uint64_t end_log_entry(std::size_t index) const = 0;
  // The share's device sample rate in Hz and its channel count.
  virtual double sample_rate() const = 0;
  virtual std::size_t channel_count() const = 0;
  // Adds to the share's played-frame counter (atomic add).
  virtual void add_played_frames(std::uint64_t frames) = 0;
};

class PreviewContract {
 public:
  // Connection thread: reads the channel count and the end-log head from `side` and
  // allocates the scratch buffer.
  explicit PreviewContract(std::unique_ptr<AuxSide> side);

  // Connection thread: "aux-N" for every occupied voice, in slot order.
  std::vector<std::string> active_aux();

  // Connection thread: renders `seconds` of aux previews (positive finite seconds
  // only), counts the frames as played when `playing`, and returns "aux-preview-ended"
  // events for the newest ends.
  std::vector<Payload> advance(bool playing, double seconds);

  // Connection thread: ends the preview named "aux-N" and reports the end; any other
  // id changes nothing.
  std::vector<Payload> end_aux(std::string_view id);

  std::uint32_t last_reported_end_count() const { return last_reported_; }

 private:
  std::vector<Payload> report_new_ends();

  std::unique_ptr<AuxSide> side_;
  std::size_t channels_;
  std::vector<float> scratch_;
  std::uint32_t last_reported_;
};

// Connection thread: the side over the preview queue's receiving end and the
// connection's render share.
std::unique_ptr<AuxSide> receiver_side(preview::PreviewReceiver receiver,
                                       std::shared_ptr<render_share::RenderShare> share);

// Any thread: frames for `seconds` at `rate` Hz: round half away from zero of
// seconds × rate for positive finite seconds (rate taken as 1 below 2), else 0;
// saturated at the largest 64-bit count.
std::uint64_t frames_for(double seconds, double rate) noexcept;

// Any thread: the aux number of "aux-" + optional "+" + decimal digits fitting 32
// bits (leading zeros allowed); none for any other text.
std::optional<std::uint32_t> parse_aux_id(std::string_view id) noexcept;

// Any thread: {"type":"aux-preview-ended","id":"aux-N"}.
Payload aux_ended_event(std::uint32_t number);

}  // namespace tarvik_engine_host::preview_contract
