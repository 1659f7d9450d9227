/*
 * Collects the samples of one take in separate planes, one per channel, and turns the finished
 * take into a registered source. Input arrives interleaved, is checked against the channel count
 * and a frame limit, and is split while being appended. A caller can ask whether the next block
 * needs more memory and grow the planes beforehand. Stretches of lost input are recorded beside
 * the samples and end up in the reply when the take is registered.
 */
#include "recording_take.hpp"

#include <algorithm>
#include <memory>
#include <new>

namespace tarvik_engine_host::recording_take {

// The width is held to one or two planes: 0 becomes 1 and 6 becomes 2. The sample limit is shared
// between the planes, so a stereo take may have half as many frames as a mono one.
TakeBuffer::TakeBuffer(std::uint64_t width, std::uint32_t sample_rate)
    : planes_(std::clamp<std::uint64_t>(width, 1, 2)),
      limit_frames_(kSampleLimit / planes_.size()),
      sample_rate_(sample_rate) {}

std::expected<void, capture::CaptureFault> TakeBuffer::check(std::uint64_t samples, std::uint64_t channels) const {
  if (channels != planes_.size()) {
    return std::unexpected(capture::CaptureFault::refused("recording take expects " + std::to_string(planes_.size()) +
                                                          " interleaved channels, got " + std::to_string(channels)));
  }
  if (channels == 0) return {};
  const std::uint64_t added = samples / channels;
  // The new length is compared by subtraction, after `added` alone is known to fit, so that
  // neither side can wrap around.
  if (added > limit_frames_ || frames() > limit_frames_ - added) {
    return std::unexpected(capture::CaptureFault::refused(
        "Recording take exceeds the native engine's current decoded-PCM limit of " + std::to_string(kSampleLimit) +
        " samples (" + std::to_string(limit_frames_) + " frames x " + std::to_string(channels) +
        " channels); stop the take and record a shorter one"));
  }
  return {};
}

// The first plane speaks for all of them because they are grown and filled together. Frames beyond
// the limit are not counted, so a full take does not ask for growth.
bool TakeBuffer::needs_growth(std::uint64_t frames) const noexcept {
  const std::vector<float>& first = planes_.front();
  const std::uint64_t room = limit_frames_ > first.size() ? limit_frames_ - first.size() : 0;
  return first.capacity() - first.size() < std::min(frames, room);
}

void TakeBuffer::grow_for(std::uint64_t frames) {
  const std::uint64_t size = this->frames();
  // Both the request and the sum are capped at the limit, so a huge `frames` cannot ask for more
  // than a take may hold.
  const std::uint64_t wanted = std::min(limit_frames_, size + std::min(frames, limit_frames_));
  if (wanted > fail_growth_past_) throw std::bad_alloc();
  // At least doubling keeps the copies of a long take to about its own length in all.
  constexpr std::uint64_t kFirstFrames = 65'536;
  // The largest of the need, twice the present capacity and the first block wins, within the
  // limit. A capacity of 65,536 with 70,000 wanted becomes 131,072 if the limit allows it.
  const std::uint64_t capacity =
      std::min(limit_frames_, std::max({wanted, 2 * static_cast<std::uint64_t>(planes_.front().capacity()), kFirstFrames}));
  for (std::vector<float>& plane : planes_) plane.reserve(static_cast<std::size_t>(capacity));
}

void TakeBuffer::note_gap(std::uint64_t start_frame, std::uint64_t frames) {
  if (frames == 0) return;
  gap_frames_ += frames;
  // A gap that starts exactly where the last one ended is the same gap going on: 50 frames at 100
  // followed by 10 at 150 count as one gap of 60.
  const bool continues = gap_count_ > 0 && start_frame == last_gap_end_;
  last_gap_end_ = start_frame + frames;
  if (continues) {
    // Once the list is full, the newest gap is counted but not listed, and extending the last
    // listed entry would lengthen the wrong one.
    if (gap_count_ <= gaps_.size()) gaps_.back().frames += frames;
    return;
  }
  ++gap_count_;
  if (gaps_.size() < kReportedGaps) gaps_.push_back(Gap{start_frame, frames});
}

// Callers check the channel count and the limit first; this only splits the samples, and each
// plane grows by the same number of frames.
void TakeBuffer::append(std::span<const float> samples, std::size_t frames) {
  if (frames > fail_growth_past_ || this->frames() > fail_growth_past_ - frames) throw std::bad_alloc();
  const std::size_t c = planes_.size();
  for (std::size_t k = 0; k < c; ++k) {
    std::vector<float>& plane = planes_[k];
    const std::size_t at = plane.size();
    plane.resize(at + frames);
    for (std::size_t i = 0; i < frames; ++i) plane[at + i] = samples[i * c + k];
  }
}

std::expected<void, capture::CaptureFault> TakeBuffer::push_interleaved(std::span<const float> samples,
                                                                        std::uint64_t channels) {
  if (auto ok = check(samples.size(), channels); !ok) return ok;
  if (channels == 0) return {};
  // Whole frames only: five samples for two channels make two frames, and the fifth is left out.
  append(samples, samples.size() / planes_.size());
  return {};
}

// Unlike push_interleaved, this keeps what still fits and returns the number of frames left out.
// With room for 100 frames and 128 offered, 100 are kept, 28 is returned and the take is marked as
// cut.
std::expected<std::uint64_t, capture::CaptureFault> TakeBuffer::push_up_to_limit(std::span<const float> samples,
                                                                                std::uint64_t channels) {
  // check tests the channel count first, so on this mismatch it is certain to hold an error to
  // read.
  if (channels != planes_.size()) return std::unexpected(check(samples.size(), channels).error());
  const std::uint64_t offered = samples.size() / channels;
  const std::uint64_t room = limit_frames_ > frames() ? limit_frames_ - frames() : 0;
  const std::uint64_t kept = std::min(offered, room);
  append(samples, static_cast<std::size_t>(kept));
  if (kept < offered) cut_at_limit_ = true;
  return offered - kept;
}

std::optional<payload::Payload> capture_report(const TakeBuffer& take) {
  // A take that is whole gives no report, so its reply has no "capture" member.
  if (!take.cut_at_limit() && take.gap_count() == 0) return std::nullopt;
  payload::Array gaps;
  gaps.reserve(take.gaps().size());
  for (const TakeBuffer::Gap& gap : take.gaps()) {
    gaps.push_back(payload::Payload::object(
        {{"startFrame", static_cast<double>(gap.start_frame)}, {"frameCount", static_cast<double>(gap.frames)}}));
  }
  return payload::Payload::object({{"cutAtLimit", take.cut_at_limit()},
                                   {"gapCount", static_cast<double>(take.gap_count())},
                                   {"gapFrames", static_cast<double>(take.gap_frames())},
                                   {"gaps", payload::Payload(std::move(gaps))}});
}

std::expected<payload::Payload, transport_clock::HostError> register_take(sources::SourceStore& store,
                                                                          std::string source_id, TakeBuffer take) {
  // Read before the planes are taken out, because the frame count comes from them.
  const std::uint64_t frames = take.frames();
  const std::uint32_t rate = take.sample_rate();
  std::vector<std::vector<float>> planes = take.take_planes();
  std::vector<source_pcm::Plane> shared;
  shared.reserve(planes.size());
  for (std::vector<float>& plane : planes) {
    // The samples are moved, not copied, into shared read-only planes.
    shared.push_back(std::make_shared<const std::vector<float>>(std::move(plane)));
  }
  std::optional<payload::Payload> report = capture_report(take);
  // The id is passed without a move here because the reply still needs it.
  auto registered = store.register_planes(source_id, std::move(shared), static_cast<double>(rate));
  if (!registered) return std::unexpected(std::move(registered.error()));
  payload::Payload result = payload::Payload::object({{"sourceId", std::move(source_id)},
                                                      {"frameCount", static_cast<double>(frames)},
                                                      {"sampleRate", static_cast<double>(rate)}});
  if (report) result.as_object()->push_back(payload::Member{"capture", std::move(*report)});
  return result;
}

}  // namespace tarvik_engine_host::recording_take
