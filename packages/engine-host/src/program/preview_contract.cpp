/*
 * Plays aux previews without an audio device by doing the audio thread's steps on demand.
 * PreviewContract drives an AuxSide, which ReceiverSide implements over the real receiver and
 * render share. Each public operation that touches voices drains queued commands first; advance
 * and end_aux then change the bank, publish its end log and turn new log entries into events.
 * last_reported_ remembers the end count up to which events were made, so an end is not reported
 * twice.
 */
#include "preview_contract.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "preview.hpp"
#include "render_share.hpp"
#include "saturate.hpp"

namespace tarvik_engine_host::preview_contract {

namespace sat = tarvik_common::saturate;

namespace {

class ReceiverSide final : public AuxSide {
 public:
  ReceiverSide(preview::PreviewReceiver receiver, std::shared_ptr<render_share::RenderShare> share)
      : receiver_(std::move(receiver)), share_(std::move(share)) {}

  void drain() override { receiver_.drain_commands(); }
  std::vector<std::uint32_t> occupied() const override {
    std::vector<std::uint32_t> numbers;
    for (const aux_preview::AuxVoice& voice : receiver_.aux_bank().voices()) {
      // A voice slot counts as occupied for as long as it holds a source.
      if (voice.source) numbers.push_back(voice.number);
    }
    return numbers;
  }
  void render_into(std::size_t channels, std::span<float> interleaved) override {
    receiver_.render_aux(channels, interleaved, interleaved.size());
  }
  void retire(std::uint32_t number) override { (void)receiver_.retire_aux(number); }
  void publish_end_log() override { receiver_.publish_aux_ends(*share_); }
  std::uint64_t end_head() const override { return share_->aux_end_head(); }
  std::uint64_t end_log_entry(std::size_t index) const override { return share_->aux_end_log_entry(index); }
  double sample_rate() const override { return static_cast<double>(share_->sample_rate()); }
  std::size_t channel_count() const override { return share_->channel_count(); }
  void add_played_frames(std::uint64_t frames) override { share_->add_played_frames(frames); }

 private:
  preview::PreviewReceiver receiver_;
  std::shared_ptr<render_share::RenderShare> share_;
};

}  // namespace

std::unique_ptr<AuxSide> receiver_side(preview::PreviewReceiver receiver,
                                       std::shared_ptr<render_share::RenderShare> share) {
  return std::make_unique<ReceiverSide>(std::move(receiver), std::move(share));
}

// side_ is declared first because the other members are initialised from it. At least one channel
// keeps the scratch buffer from being empty, and starting at the current end count leaves earlier
// ends unreported.
PreviewContract::PreviewContract(std::unique_ptr<AuxSide> side)
    : side_(std::move(side)),
      channels_(std::max<std::size_t>(side_->channel_count(), 1)),
      scratch_(channels_ * kChunkFrames, 0.0f),
      last_reported_(static_cast<std::uint32_t>(side_->end_head() >> 32)) {}

std::vector<std::string> PreviewContract::active_aux() {
  side_->drain();
  std::vector<std::string> ids;
  for (const std::uint32_t number : side_->occupied()) ids.push_back("aux-" + std::to_string(number));
  return ids;
}

std::vector<Payload> PreviewContract::advance(bool playing, double seconds) {
  side_->drain();
  const std::uint64_t frames = frames_for(seconds, side_->sample_rate());
  // An empty bank renders nothing, so rendering stops once no voice sounds: a huge
  // advance costs at most the longest voice's remaining length, not its frame count.
  std::uint64_t left = frames;
  while (left > 0 && !side_->occupied().empty()) {
    // 1200 frames run as chunks of 512, 512 and 176 while a voice sounds.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkFrames));
    const std::span<float> block(scratch_.data(), chunk * channels_);
    // render_into adds to the buffer, so the previous chunk must be cleared.
    std::fill(block.begin(), block.end(), 0.0f);
    side_->render_into(channels_, block);
    left -= chunk;
  }
  side_->publish_end_log();
  // Counts the whole requested time, even when the loop stopped early because no voice was left.
  if (playing) side_->add_played_frames(frames);
  return report_new_ends();
}

std::vector<Payload> PreviewContract::end_aux(std::string_view id) {
  side_->drain();
  const auto number = parse_aux_id(id);
  if (!number) return {};
  // A number that no voice has ends nothing, but ends not yet reported still come back below.
  side_->retire(*number);
  side_->publish_end_log();
  return report_new_ends();
}

std::vector<Payload> PreviewContract::report_new_ends() {
  const auto head = static_cast<std::uint32_t>(side_->end_head() >> 32);
  if (head == last_reported_) return {};
  // Unsigned subtraction survives the counter's wrap: from 0xffffffff to 1 is 2 ends. From 6 to 12
  // is 6, cut to 4, so counts 9 to 12 are reported and 7 and 8 are skipped for good.
  const std::uint32_t k = std::min<std::uint32_t>(head - last_reported_, kMaxReportedEnds);  // wraps
  last_reported_ = head;
  std::vector<Payload> events;
  // Oldest first; an entry overwritten by a later end carries another count.
  for (std::uint32_t i = k; i > 0; --i) {
    const std::uint32_t count = head - i + 1;
    // Count 9 lives in slot 1. The 8 slots divide 2^32 evenly, so the slot order also continues
    // across a wrap.
    const std::uint64_t entry = side_->end_log_entry(count % kEndLogEntries);
    if (static_cast<std::uint32_t>(entry >> 32) != count) continue;
    events.push_back(aux_ended_event(static_cast<std::uint32_t>(entry)));
  }
  return events;
}

std::uint64_t frames_for(double seconds, double rate) noexcept {
  // Written as a negated comparison so that NaN also yields 0.
  if (!(seconds > 0.0) || !std::isfinite(seconds)) return 0;
  const double hz = rate < 2.0 || std::isnan(rate) ? 1.0 : rate;
  return sat::round_to_int<std::uint64_t>(seconds * hz);
}

std::optional<std::uint32_t> parse_aux_id(std::string_view id) noexcept {
  constexpr std::string_view kPrefix = "aux-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  id.remove_prefix(kPrefix.size());
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is:
    // 4294967295 passes and 4294967296 does not.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Payload aux_ended_event(std::uint32_t number) {
  return Payload::object({{"type", "aux-preview-ended"}, {"id", "aux-" + std::to_string(number)}});
}

}  // namespace tarvik_engine_host::preview_contract
