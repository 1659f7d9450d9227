/*
 * Turns a kit's files into shared, rate-converted samples and then rebuilds the kit around those
 * that arrived. Each distinct file passes through prepare_sample once, with one running total
 * carried across the calls to enforce the kit cap. Files that are not resident are skipped, and
 * zones and notes left empty disappear; other failures end the work at once. The key table comes
 * last because it stores positions in the thinned note list. Refusals carry their numbers so that
 * the same value can give a code, a message and notice details.
 */
#include "drum_kit_prepare.hpp"

#include <limits>
#include <map>

#include "media_decode.hpp"
#include "resample.hpp"
#include "saturate.hpp"
#include "text.hpp"

namespace tarvik_engine_host::drum_kit_prepare {

namespace {

using Kind = DrumKitRefusalReason::Kind;

// Copies both names, so the refusal stays valid after the caller's views are gone. A kit-wide
// refusal passes no file and leaves sample empty.
DrumKitRefusal refuse(DrumKitRefusalReason reason, std::string_view kit_id, std::optional<std::string_view> file) {
  DrumKitRefusal refusal{reason, std::string(kit_id), std::nullopt};
  if (file) {
    refusal.sample.emplace(*file);
  }
  return refusal;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  // Dividing tests for overflow before it happens, and the zero check protects the division. With
  // a = 2 and b = 2^63 the limit is 2^63 - 1, so the result is the 64-bit maximum.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

}  // namespace

std::string_view DrumKitRefusalReason::code() const noexcept {
  switch (kind) {
    case Kind::NoSamples:
      return "kit-no-samples";
    case Kind::SampleUnavailable:
      return "kit-sample-unavailable";
    case Kind::DecodeFailed:
      return "kit-sample-decode-failed";
    case Kind::RateUnsupported:
      return "kit-sample-rate-unsupported";
    case Kind::ChannelCount:
      return "kit-sample-channel-count";
    case Kind::TooLarge:
      return "kit-too-large";
  }
  // Reached only if kind holds a value outside the enumeration; the switch returns for each listed
  // kind.
  return "kit-no-samples";
}

std::string DrumKitRefusalReason::tail() const {
  switch (kind) {
    case Kind::NoSamples:
      return ": declares no samples";
    case Kind::SampleUnavailable:
      return ": is not resident";
    case Kind::DecodeFailed:
      return ": could not be decoded";
    case Kind::RateUnsupported:
      return ": has an unusable sample rate " + tarvik_common::text::message_number(sample_rate);
    case Kind::ChannelCount:
      return ": has " + std::to_string(channels) + " channels";
    case Kind::TooLarge:
      return ": at least " + std::to_string(samples) + " decoded samples against a " +
             std::to_string(max_samples) + " cap";
  }
  return {};
}

std::vector<std::pair<std::string, double>> DrumKitRefusalReason::details() const {
  switch (kind) {
    case Kind::RateUnsupported:
      return {{"sampleRate", sample_rate}};
    case Kind::ChannelCount:
      return {{"channels", static_cast<double>(channels)}};
    case Kind::TooLarge:
      return {{"samples", static_cast<double>(samples)}, {"maxSamples", static_cast<double>(max_samples)}};
    default:
      return {};
  }
}

// A refusal of file "kick.wav" in kit "a" for three channels reads "drum kit a sample kick.wav:
// has 3 channels".
std::string DrumKitRefusal::text() const {
  std::string out = "drum kit " + kit_id;
  if (sample) {
    out += " sample " + *sample;
  }
  out += reason.tail();
  return out;
}

host_notice::HostNotice kit_refusal_notice(const DrumKitRefusal& refusal) {
  host_notice::HostNotice notice;
  notice.code = std::string(refusal.reason.code());
  notice.message = refusal.text();
  notice.line = "engine-host: " + notice.message;
  notice.details.emplace_back("kitId", refusal.kit_id);
  if (refusal.sample) {
    notice.details.emplace_back("sample", *refusal.sample);
  }
  // details() returns a fresh vector that lives through the loop, so its names can be moved out
  // without touching the refusal.
  for (auto& [name, value] : refusal.reason.details()) {
    notice.details.emplace_back(std::move(name), value);
  }
  return notice;
}

namespace sample {

// Checks run from cheap to costly, and resampling, which allocates the final planes, comes only
// after the caps have passed. A refusal before the total is raised leaves it unchanged.
std::expected<SharedSample, DrumKitRefusal> prepare_sample(std::string_view kit_id, std::uint32_t sample_rate,
                                                           const DrumSampleSource& source, std::string_view file,
                                                           std::uint64_t& total) {
  const auto bytes = source.sample_bytes(kit_id, file);
  if (!bytes) {
    return std::unexpected(refuse({Kind::SampleUnavailable}, kit_id, file));
  }
  auto decoded = media_decode::decode_bytes(*bytes, file, kMaxDecodedSamples);
  if (!decoded) {
    if (decoded.error().kind == media_decode::DecodeFailureKind::TooLarge) {
      DrumKitRefusalReason reason{Kind::TooLarge};
      // The decoder gives no sample count to this code when it stops at the limit, so the limit
      // itself is reported; the message's "at least" keeps that true.
      reason.samples = kMaxDecodedSamples;
      reason.max_samples = kMaxDecodedSamples;
      return std::unexpected(refuse(reason, kit_id, file));
    }
    return std::unexpected(refuse({Kind::DecodeFailed}, kit_id, file));
  }
  const std::size_t channels = decoded->planes.size();
  if (channels != 1 && channels != 2) {
    DrumKitRefusalReason reason{Kind::ChannelCount};
    reason.channels = channels;
    return std::unexpected(refuse(reason, kit_id, file));
  }
  const auto ratio = tarvik_amp::resample::RateRatio::new_ratio(sample_rate, decoded->sample_rate);
  if (!ratio) {
    DrumKitRefusalReason reason{Kind::RateUnsupported};
    reason.sample_rate = decoded->sample_rate;
    return std::unexpected(refuse(reason, kit_id, file));
  }
  // Counts samples after conversion, since those are what the kit will hold: 48,000 output frames
  // in two channels add 96,000.
  const std::uint64_t n =
      saturating_mul(tarvik_amp::resample::RateRatio::output_frames(*ratio, decoded->frames), channels);
  total = tarvik_common::saturate::add(total, n);
  // Reaching the cap exactly is allowed: 128 files of 2,097,152 samples give 268,435,456 and pass,
  // and one more sample refuses. Saturating arithmetic keeps a huge file from wrapping round to a
  // small total.
  if (total > kMaxKitSamples) {
    DrumKitRefusalReason reason{Kind::TooLarge};
    reason.samples = total;
    reason.max_samples = kMaxKitSamples;
    return std::unexpected(refuse(reason, kit_id, file));
  }
  auto prepared = std::make_shared<PreparedDrumSample>();
  prepared->planes = tarvik_amp::resample::resample(decoded->planes, *ratio);
  return SharedSample(std::move(prepared));
}

}  // namespace sample

std::expected<PreparedDrumKit, DrumKitRefusal> prepare_drum_kit(const drum_kits::DrumKit& kit,
                                                                const drum_kits::DrumCatalogue& catalogue,
                                                                std::uint32_t sample_rate,
                                                                const DrumSampleSource& source) {
  if (kit.notes.empty()) {
    return std::unexpected(refuse({Kind::NoSamples}, kit.id, std::nullopt));
  }
  const std::vector<std::string> files = kit.sample_files();
  if (files.empty()) {
    return std::unexpected(refuse({Kind::NoSamples}, kit.id, std::nullopt));
  }
  std::uint64_t total = 0;
  std::optional<std::string> first_unavailable;
  std::map<std::string, SharedSample, std::less<>> prepared;
  for (const std::string& file : files) {
    auto sample = sample::prepare_sample(kit.id, sample_rate, source, file, total);
    if (!sample) {
      // Only a missing file is tolerated. A file that is present but unusable refuses the whole
      // kit, even when other files have already been prepared.
      if (sample.error().reason.kind != Kind::SampleUnavailable) {
        return std::unexpected(std::move(sample.error()));
      }
      // Keeps the first missing name for the refusal below, which is needed only if nothing
      // playable remains.
      if (!first_unavailable) {
        first_unavailable = file;
      }
      continue;
    }
    prepared.emplace(file, std::move(*sample));
  }

  PreparedDrumKit out;
  out.kit_id = kit.id;
  out.sample_rate = sample_rate;
  // Walks the catalogue again instead of the prepared map, which is sorted by file name, so notes,
  // zones and samples keep catalogue order. A file listed in several zones shares one decoded
  // copy.
  for (const drum_kits::DrumNote& note : kit.notes) {
    PreparedNote prepared_note;
    prepared_note.note = note.note;
    for (const drum_kits::DrumZone& zone : note.zones) {
      PreparedZone prepared_zone;
      prepared_zone.lo = zone.lo;
      prepared_zone.hi = zone.hi;
      for (const std::string& file : zone.samples) {
        if (const auto found = prepared.find(file); found != prepared.end()) {
          prepared_zone.samples.push_back(found->second);
        }
      }
      if (!prepared_zone.samples.empty()) {
        prepared_note.zones.push_back(std::move(prepared_zone));
      }
    }
    if (!prepared_note.zones.empty()) {
      out.notes.push_back(std::move(prepared_note));
    }
  }
  // Notes existed in the catalogue but none kept a sample, so the refusal is about availability,
  // not an empty kit.
  if (out.notes.empty()) {
    return std::unexpected(refuse({Kind::SampleUnavailable}, kit.id, first_unavailable));
  }

  // Returns the first match, so a repeated note number resolves to its earliest entry. Must run
  // after out.notes is complete, because later insertions or removals would shift the positions.
  const auto position_of = [&out](std::uint8_t number) -> std::optional<std::uint16_t> {
    for (std::size_t i = 0; i < out.notes.size(); ++i) {
      if (out.notes[i].note == number) {
        return tarvik_common::saturate::narrow<std::uint16_t>(i);
      }
    }
    return std::nullopt;
  };
  for (std::size_t key = 0; key < kKeys; ++key) {
    auto position = position_of(static_cast<std::uint8_t>(key));
    // The alias is tried also when the key's own note was dropped for missing files. If key 40 has
    // no note, its alias is 38 and note 38 sits at position 1, key 40 gets 1. If 38 is absent too,
    // the key stays empty; 38's own alias is not followed.
    if (!position && catalogue.aliases[key]) {
      position = position_of(*catalogue.aliases[key]);
    }
    out.key_table[key] = position;
  }
  return out;
}

}  // namespace tarvik_engine_host::drum_kit_prepare
