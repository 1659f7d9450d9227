/*
 * Turns the page's argument list into a checked RenderRequest, and lists the neural amp assets a
 * session names but the store lacks. parse stops at the first failed check: number fetches each
 * numeric member through field, frames_at converts the seconds to frames, and suppress_metronome
 * copies the session once everything has passed. missing_assets stands apart from that path and
 * only reads the state and the store. No state is kept between calls.
 */
#include "render_request.hpp"

#include <cmath>
#include <utility>

#include "text.hpp"

namespace tarvik_engine_host::render_request {

using payload::Payload;
using tarvik_common::text::message_number;

namespace {

std::unexpected<HostError> refuse(std::string text) { return std::unexpected(HostError::message(std::move(text))); }

// The first `key` member of an object that is a number, whatever its value.
const double* numeric(const Payload& object, std::string_view key) {
  const Payload* member = field(object, key);
  return member == nullptr ? nullptr : member->as_number();
}

}  // namespace

// Callers use a null result for the "requires a ..." refusals, so {"renderId": null} reads as
// absent rather than as a wrong type. The pointer refers to the member itself, so the object must
// outlive it.
const Payload* field(const Payload& object, std::string_view key) {
  const Payload* member = object.get(key);
  if (member == nullptr || member->is_undefined() || member->is_null()) return nullptr;
  return member;
}

// Absence and a bad value get separate refusals: without a sampleRate the text says one is
// required in the request, while "48000" as a string is refused as not finite numeric.
std::expected<double, HostError> number(const Payload& object, std::string_view key) {
  if (field(object, key) == nullptr) return refuse("render.render requires a " + std::string(key) + " in its request");
  const double* value = numeric(object, key);
  if (value == nullptr || !std::isfinite(*value)) {
    return refuse("render.render requires a finite numeric " + std::string(key));
  }
  return *value;
}

std::expected<std::uint64_t, HostError> frames_at(std::uint32_t sample_rate, std::string_view key, double seconds) {
  // NaN needs its own test because it compares false with 0.0 and would slip past the last
  // condition. Zero passes, so a render may start at frame 0.
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0.0) {
    return refuse("render.render requires a finite, non-negative " + std::string(key));
  }
  const double frames = std::round(seconds * static_cast<double>(sample_rate));
  // 2^64 is the first double past the unsigned 64-bit range.
  if (!(frames < 18446744073709551616.0)) {
    return refuse("render.render " + std::string(key) + " of " + message_number(seconds) + " s at " +
                  message_number(sample_rate) + " Hz is out of range");
  }
  return static_cast<std::uint64_t>(frames);
}

// A state without a metronome object comes back as it was; none is added.
Payload suppress_metronome(const Payload& state) {
  Payload copy = state;
  Payload* metronome = copy.get_mut("metronome");
  if (metronome == nullptr || !metronome->is_object()) return copy;
  // The old value is replaced whatever its type, so "enabled": "yes" also becomes false.
  if (Payload* enabled = metronome->get_mut("enabled")) {
    *enabled = Payload(false);
  } else {
    metronome->push("enabled", Payload(false));
  }
  return copy;
}

// Only the first argument is read; later ones are ignored. The order of the checks decides which
// message a request with several errors gets, so moving one changes what the page sees.
std::expected<RenderRequest, HostError> parse(const Payload& args) {
  const payload::Array* list = args.as_array();
  if (list == nullptr || list->empty() || !list->front().is_object()) {
    return refuse("render.render requires a request object");
  }
  const Payload& request = list->front();

  auto channels = number(request, "channelCount");
  if (!channels) return std::unexpected(std::move(channels.error()));
  // An exact comparison is enough: 2 is exactly representable as a double, and 1, 2.5 or 6 are all
  // refused.
  if (*channels != 2.0) {
    return refuse("render.render renders stereo only: channelCount must be 2, not " + message_number(*channels));
  }

  auto rate = number(request, "sampleRate");
  if (!rate) return std::unexpected(std::move(rate.error()));
  // Whole and within the limit, the rate fits 32 bits and the cast below loses nothing; 44100.5
  // fails the floor test. The 768000 in the message is fixed text and has to follow kMaxSampleRate
  // if that changes.
  if (std::floor(*rate) != *rate || *rate < 1.0 || *rate > static_cast<double>(kMaxSampleRate)) {
    return refuse("render.render requires an integer sampleRate in 1..=768000 Hz, not " + message_number(*rate));
  }
  const auto sample_rate = static_cast<std::uint32_t>(*rate);

  const Payload* state = field(request, "state");
  if (state == nullptr) return refuse("render.render requires a state in its request");
  if (!state->is_object()) return refuse("render.render requires an object state in its request");

  const Payload* range = field(request, "range");
  if (range == nullptr) return refuse("render.render requires a range in its request");
  auto start_seconds = number(*range, "startSeconds");
  if (!start_seconds) return std::unexpected(std::move(start_seconds.error()));
  auto duration_seconds = number(*range, "durationSeconds");
  if (!duration_seconds) return std::unexpected(std::move(duration_seconds.error()));
  // A zero or negative duration is caught here, before frames_at sees either time. With a negative
  // start and a zero duration, the refusal is therefore about the duration.
  if (*duration_seconds <= 0.0) {
    return refuse("render.render requires a positive durationSeconds, not " + message_number(*duration_seconds));
  }

  // Start and length are rounded separately, so their sum can differ by a frame from the rounded
  // end: 10.4 and 10.4 frames give 10 + 10 = 20, while 20.8 would round to 21.
  auto start_frame = frames_at(sample_rate, "startSeconds", *start_seconds);
  if (!start_frame) return std::unexpected(std::move(start_frame.error()));
  auto frame_count = frames_at(sample_rate, "durationSeconds", *duration_seconds);
  if (!frame_count) return std::unexpected(std::move(frame_count.error()));
  // A positive duration can still be under half a frame: 0.00001 s at 48000 Hz is 0.48 frames,
  // which rounds to 0.
  if (*frame_count == 0) {
    return refuse("render.render range of " + message_number(*duration_seconds) + " s at " +
                  message_number(sample_rate) + " Hz rounds to zero frames");
  }
  // Exactly kMaxFrames is allowed. The message's figures are fixed text derived from it: 33554432
  // frames x 2 channels = 67108864 samples, and 33554432 / 48000 is about 699 s, or 11 min 39 s.
  // Only the length is limited here, not the start frame.
  if (*frame_count > kMaxFrames) {
    return refuse(
        "render.render exceeds the native engine's render limit of 67108864 samples (roughly 11 min 39 sec at 48 "
        "kHz stereo); render a shorter range. Requested footprint: " +
        message_number(static_cast<double>(*frame_count)) + " frames x 2 channels");
  }

  // The id is checked last, so a bad one is reported only when the rest of the request is valid.
  // An empty string is accepted.
  const Payload* id = field(request, "renderId");
  if (id == nullptr) return refuse("render.render requires a renderId in its request");
  if (!id->is_string()) return refuse("render.render requires a string renderId in its request");

  // Filled only after the last check, so a refused request never pays for the copy of the session
  // document.
  RenderRequest parsed;
  parsed.render_id = *id->as_string();
  parsed.state = suppress_metronome(*state);
  parsed.start_frame = *start_frame;
  parsed.frame_count = *frame_count;
  parsed.channel_count = kChannels;
  parsed.sample_rate = sample_rate;
  return parsed;
}

// Levels of the document that are absent or of the wrong type are skipped rather than refused, so
// a malformed track hides only its own assets. An effect's other members, such as an enabled flag,
// are not consulted.
std::vector<Payload> missing_assets(const Payload& state, const asset_residency::AssetResidencyStore& store) {
  using asset_residency::AssetKind;
  std::vector<Payload> missing;
  // Pairs already handled, held or missing. The kind is part of the key, so one id used as both a
  // model and a cabinet can give two entries, while two tracks naming the same model give one.
  std::vector<std::pair<AssetKind, std::string>> seen;
  const Payload* tracks = state.get("tracks");
  if (tracks == nullptr || !tracks->is_array()) return missing;
  for (const Payload& track : *tracks->as_array()) {
    const Payload* effects = track.get("effects");
    if (effects == nullptr || !effects->is_array()) continue;
    for (const Payload& effect : *effects->as_array()) {
      const Payload* type = effect.get("type");
      if (type == nullptr || !type->is_string() || *type->as_string() != "neural-amp") continue;
      const Payload* params = effect.get("params");
      if (params == nullptr || !params->is_object()) continue;
      static constexpr std::pair<std::string_view, AssetKind> kKeys[] = {{"modelId", AssetKind::NamModel},
                                                                         {"cabIrId", AssetKind::CabIr}};
      for (const auto& [key, kind] : kKeys) {
        const Payload* id = params->get(key);
        if (id == nullptr || !id->is_string() || id->as_string()->empty()) continue;
        const std::string& asset_id = *id->as_string();
        bool already = false;
        for (const auto& [k, i] : seen) already = already || (k == kind && i == asset_id);
        if (already) continue;
        // Recorded before the store is asked, so each pair is looked up there once even when the
        // store holds it.
        seen.emplace_back(kind, asset_id);
        if (store.contains(kind, asset_id)) continue;
        // The store knows no display name at this point, so the label repeats the id.
        missing.push_back(Payload::object({{"kind", kind == AssetKind::NamModel ? "nam-model" : "nam-cab-ir"},
                                           {"id", asset_id},
                                           {"label", asset_id},
                                           {"reason", "missing"}}));
      }
    }
  }
  return missing;
}

}  // namespace tarvik_engine_host::render_request
