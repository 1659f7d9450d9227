// Construction on the control side; everything else on the audio thread.
#include "meter_ballistics.hpp"

#include <algorithm>
#include <cmath>

#include "saturate.hpp"

namespace tarvik_engine_host::meter_ballistics {

namespace sat = tarvik_common::saturate;

namespace {

// The floor of one frame keeps the ring index and the RMS divisor valid for very short windows;
// 0.1 s at 48,000 Hz gives 4,800 frames.
std::size_t window_frames(double r, const MeterSettings& s) {
  return std::max<std::size_t>(sat::round_to_int<std::size_t>(s.window_seconds * r), 1);
}

// Both constructors use this helper, so the bank and its meters publish at the same interval:
// 48,000 Hz at 60 per second gives 800 frames.
std::size_t interval_frames(double r, const MeterSettings& s) {
  return std::max<std::size_t>(sat::round_to_int<std::size_t>(r / s.publication_hz), 1);
}

}  // namespace

StereoMeterBallistics::StereoMeterBallistics(std::uint32_t rate, const MeterSettings& settings) {
  const double r = std::max<double>(rate, 1.0);
  window_ = window_frames(r, settings);
  interval_ = interval_frames(r, settings);
  // The factor covers one whole publication interval, not one frame. With the default settings at
  // 48,000 Hz it is exp(-800 / 12,000), about 0.936, so 15 publications bring the held peak down
  // by e^-1. The floor on the release time keeps the divisor above zero.
  decay_ = static_cast<float>(
      std::exp(-static_cast<double>(interval_) / (std::max(settings.release_seconds, 0x1p-52) * r)));
  ring_left_.assign(window_, 0.0f);
  ring_right_.assign(window_, 0.0f);
  // Stamps start at 0 and the generation at 1, so no ring entry counts as part of the window until
  // it has been written.
  stamps_.assign(window_, 0);
}

void StereoMeterBallistics::advance(float left, float right) noexcept {
  // One frame is passed as an interleaved pair, so both entry points share the same arithmetic.
  const float pair[2] = {left, right};
  advance_frames(pair, 2, 1, 1);
}

// The state is held in locals for the loop: the stamps share a type with the index
// and generation, so member access would be reloaded after every store.
void StereoMeterBallistics::advance_frames(const float* samples, std::size_t stride, std::size_t right_offset,
                                           std::size_t frames) noexcept {
  float* ring_l = ring_left_.data();
  float* ring_r = ring_right_.data();
  std::uint64_t* stamps = stamps_.data();
  const std::uint64_t generation = generation_;
  const std::size_t window = window_;
  std::size_t index = index_;
  std::size_t silent_run = silent_run_;
  double sum_l = sum_left_;
  double sum_r = sum_right_;
  float peak_l = peak_left_;
  float peak_r = peak_right_;
  for (std::size_t f = 0; f < frames; ++f) {
    float left = samples[f * stride];
    float right = samples[f * stride + right_offset];
    // A NaN or infinity must not reach the running sums, because subtracting it later would not
    // restore them.
    if (!std::isfinite(left)) left = 0.0f;
    if (!std::isfinite(right)) right = 0.0f;
    peak_l = std::max(peak_l, std::fabs(left));
    peak_r = std::max(peak_r, std::fabs(right));
    float ql = left * left;
    float qr = right * right;
    // A finite sample can still overflow when squared: 1e20 gives 1e40, beyond float range. It
    // then adds nothing to the RMS but still counts in the peak.
    if (!std::isfinite(ql)) ql = 0.0f;
    if (!std::isfinite(qr)) qr = 0.0f;
    // The entry being replaced leaves the sum only if it was added in this generation; older
    // entries were dropped from the sums by reset.
    if (stamps[index] == generation) {
      sum_l -= ring_l[index];
      sum_r -= ring_r[index];
    }
    ring_l[index] = ql;
    ring_r[index] = qr;
    stamps[index] = generation;
    sum_l += ql;
    sum_r += qr;
    if (++index == window) index = 0;
    // The squares are tested, not the samples, so input whose square underflows to 0 also counts
    // as silent.
    if (ql == 0.0f && qr == 0.0f) {
      if (++silent_run >= window) {
        // Holding the run at the window length keeps the counter bounded through long silence.
        silent_run = window;
        sum_l = 0.0;
        sum_r = 0.0;
      }
    } else {
      silent_run = 0;
    }
  }
  index_ = index;
  silent_run_ = silent_run;
  sum_left_ = sum_l;
  sum_right_ = sum_r;
  peak_left_ = peak_l;
  peak_right_ = peak_r;
}

void StereoMeterBallistics::advance_silence(std::size_t frames) noexcept {
  // Zeros must really be written while older squares remain, so that they leave the sums. A full
  // window of zeros clears both sums, which bounds this loop at one window.
  while (frames > 0 && (sum_left_ != 0.0 || sum_right_ != 0.0)) {
    advance(0.0f, 0.0f);
    --frames;
  }
  if (frames > 0) {
    // The window holds only zeros: moving the position is all that silence changes.
    index_ = (index_ + frames % window_) % window_;
    // Both terms are at most one window, so a huge frame count cannot overflow the addition.
    silent_run_ = std::min(window_, silent_run_ + std::min(frames, window_));
  }
}

unsigned StereoMeterBallistics::publish_step() noexcept {
  unsigned clipped = 0;
  // The clip bits come from the raw peaks, so they must be taken before the peaks are cleared
  // below.
  if (peak_left_ >= 1.0f) clipped |= 1u;
  if (peak_right_ >= 1.0f) clipped |= 2u;
  held_left_ = std::max(peak_left_, held_left_ * decay_);
  held_right_ = std::max(peak_right_, held_right_ * decay_);
  peak_left_ = 0.0f;
  peak_right_ = 0.0f;
  return clipped;
}

void StereoMeterBallistics::reset() noexcept {
  // Raising the generation disowns every ring entry at once, so the cost does not grow with the
  // window length.
  if (generation_ < UINT64_MAX) ++generation_;
  sum_left_ = 0.0;
  sum_right_ = 0.0;
  index_ = 0;
  silent_run_ = 0;
  held_left_ = held_right_ = peak_left_ = peak_right_ = 0.0f;
}

MeterRecord StereoMeterBallistics::reading() const noexcept {
  // Rounding can leave a sum slightly negative, hence the clamp before the root. The divisor is
  // the whole window even while it fills: 1,200 frames of 0.5 in a 4,800-frame window read
  // sqrt(300 / 4,800) = 0.25.
  auto rms = [&](double sum) {
    const float v = static_cast<float>(
        std::sqrt(std::max(sum, 0.0) / static_cast<double>(std::max<std::size_t>(window_, 1))));
    return std::isfinite(v) ? v : 0.0f;
  };
  auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  return {finite(held_left_), finite(held_right_), rms(sum_left_), rms(sum_right_)};
}

MeterSlots::MeterSlots(std::uint32_t rate, const MeterSettings& settings)
    : scratch_(kScratchSamples, 0.0f), interval_(interval_frames(std::max<double>(rate, 1.0), settings)) {
  slots_.reserve(kSlots);
  for (std::size_t s = 0; s < kSlots; ++s) slots_.emplace_back(rate, settings);
}

std::span<float> MeterSlots::contribute(std::size_t slot, std::size_t frames) noexcept {
  // The slot is checked first, so the product stays small. The limit is the end of the whole
  // scratch, so frames must stay within 128 to keep inside the slot's own 256 samples.
  if (slot >= kSlots || slot * kSlotSamples + 2 * frames > kScratchSamples) {
    return {};
  }
  std::span<float> samples(scratch_.data() + slot * kSlotSamples, 2 * frames);
  const std::uint64_t bit = std::uint64_t{1} << slot;
  // Later contributions in the chunk find the bit set and add to what is there. They must use the
  // same frame count, since only the first call's samples are zeroed.
  if ((dirty_ & bit) == 0) {
    std::fill(samples.begin(), samples.end(), 0.0f);
    dirty_ |= bit;
  }
  return samples;
}

void MeterSlots::fold_clips(const clip_lane::ClipLane& lane, std::uint64_t window_start, std::size_t frames,
                            bool send_taps) noexcept {
  // Saturating keeps the window end from wrapping below its start near the top of the range.
  const std::uint64_t end = sat::add(window_start, frames);
  const clip_lane::LaneWindow range = lane.overlapping(window_start, end);
  for (std::size_t i = range.first; i < range.first + range.count; ++i) {
    const placed_clip::PlacedClip& clip = lane.clips()[i];
    for (const placed_clip::MeterTap& tap : send_taps ? clip.send_meter_taps : clip.track_meter_taps) {
      const std::span<float> samples = contribute(tap.slot, frames);
      // A tap whose slot does not fit is left out of the metering.
      if (!samples.empty()) {
        clip.mix_with(tap.matrix, window_start, 2, samples, samples.size());
      }
    }
  }
}

void MeterSlots::promote() noexcept {
  if (pending_left_ == 0 && pending_right_ == 0 && pending_master_ == 0) return;
  // This overwrites the reported bits, so an outstanding report has to be settled first, as
  // settle_report does.
  reported_left_ = pending_left_;
  reported_right_ = pending_right_;
  reported_master_ = pending_master_;
  pending_left_ = pending_right_ = 0;
  pending_master_ = 0;
  reported_sequence_ = next_sequence_;
  if (next_sequence_ < UINT64_MAX) ++next_sequence_;
}

void MeterSlots::settle_report(std::uint64_t ack) noexcept {
  // An acknowledgement of a later sequence settles the report too. Clips gathered during the wait
  // then go out at once under the next sequence.
  if (reported_sequence_ != 0 && ack >= reported_sequence_) {
    reported_left_ = reported_right_ = 0;
    reported_master_ = 0;
    reported_sequence_ = 0;
    promote();
  }
}

void MeterSlots::advance_slots(std::size_t from, std::size_t m) noexcept {
  for (std::size_t s = 0; s < kSlots; ++s) {
    StereoMeterBallistics& meter = slots_[s];
    // A clear bit means the scratch still holds an earlier chunk's samples, so the slot is
    // advanced as silent instead of being read.
    if ((dirty_ >> s) & 1u) {
      const float* samples = scratch_.data() + s * kSlotSamples;
      // Pairs past the slot's 128 frames count as silence.
      const std::size_t inside = from < kMaxChunkFrames ? std::min(m, kMaxChunkFrames - from) : 0;
      // With from = 100 and m = 60, 28 pairs are read here and the remaining 32 frames pass as
      // silence.
      meter.advance_frames(samples + 2 * from, 2, 1, inside);
      meter.advance_silence(m - inside);
    } else {
      meter.advance_silence(m);
    }
  }
}

void MeterSlots::publish_slots() noexcept {
  for (std::size_t s = 0; s < kSlots; ++s) {
    const unsigned clipped = slots_[s].publish_step();
    // Bits accumulate over publications until promote moves them, so a short clip is kept while a
    // report is outstanding.
    if (clipped & 1u) pending_left_ |= std::uint64_t{1} << s;
    if (clipped & 2u) pending_right_ |= std::uint64_t{1} << s;
  }
}

void MeterSlots::store_records(std::span<MeterRecord> out) const noexcept {
  for (std::size_t s = 0; s < kSlots && s < out.size(); ++s) out[s] = slots_[s].reading();
}

// The next sequence number is kept, so an acknowledgement of a report from before the reset cannot
// settle a later one.
void MeterSlots::reset() noexcept {
  for (StereoMeterBallistics& m : slots_) m.reset();
  pending_left_ = pending_right_ = reported_left_ = reported_right_ = 0;
  pending_master_ = reported_master_ = 0;
  reported_sequence_ = 0;
  dirty_ = 0;
}

}  // namespace tarvik_engine_host::meter_ballistics
