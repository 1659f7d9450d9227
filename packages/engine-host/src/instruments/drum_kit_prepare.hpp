// Drum-kit preparation: a catalogue kit's sample files decoded, checked, brought to the
// connection's output rate and arranged by key and velocity into an immutable prepared
// kit, or the refusal that says why the kit cannot be played.
//
// Runs on the drum-kit preparation thread only (it decodes and resamples); the prepared
// kit is shared by reference and read by the drum feed derivation, the preview path and
// the drum sampler.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drum_kits.hpp"
#include "host_notice.hpp"

namespace tarvik_engine_host::drum_kit_prepare {

// Samples (frames x channels) one file may decode to.
inline constexpr std::uint64_t kMaxDecodedSamples = 2'097'152;
// Samples (frames x channels, after rate conversion) one kit may hold over all its files.
inline constexpr std::uint64_t kMaxKitSamples = 268'435'456;

// Where preparation reads encoded sample bytes.
class DrumSampleSource {
 public:
  // Preparation thread: the bytes of `file` of kit `kit_id`, valid for the duration of
  // the call, or none when the file is not resident.
  virtual std::optional<std::span<const std::uint8_t>> sample_bytes(std::string_view kit_id,
                                                                    std::string_view file) const = 0;

 protected:
  ~DrumSampleSource() = default;
};

namespace sample {

// The decoded audio of one sample file at the kit's rate: one or two planes of equal
// length (the first left or mono). Shared by the zones that list it, feeds and voices.
struct PreparedDrumSample {
  std::vector<std::shared_ptr<const std::vector<float>>> planes;
};

}  // namespace sample

using SharedSample = std::shared_ptr<const sample::PreparedDrumSample>;

struct PreparedZone {
  std::vector<SharedSample> samples;  // the zone's files in catalogue order; a repeat is held twice
  float lo = 0.0F;
  float hi = 1.0F;  // upper velocity bound, 0..1
};

struct PreparedNote {
  std::vector<PreparedZone> zones;  // catalogue order, only zones with a sample
  std::uint8_t note = 0;            // the catalogue note number
};

inline constexpr std::size_t kKeys = 128;

struct PreparedDrumKit {
  std::string kit_id;
  std::vector<PreparedNote> notes;  // catalogue order, only notes with a zone
  std::array<std::optional<std::uint16_t>, kKeys> key_table{};  // key -> note position
  std::uint32_t sample_rate = 0;
};

// Why a kit cannot be prepared, with the values its message and details carry.
struct DrumKitRefusalReason {
  enum class Kind { NoSamples, SampleUnavailable, DecodeFailed, RateUnsupported, ChannelCount, TooLarge };

  Kind kind = Kind::NoSamples;
  double sample_rate = 0.0;     // RateUnsupported
  std::uint64_t channels = 0;   // ChannelCount
  std::uint64_t samples = 0;    // TooLarge
  std::uint64_t max_samples = 0;  // TooLarge

  // Any thread: "kit-no-samples", "kit-sample-unavailable", ...
  std::string_view code() const noexcept;
  // Any thread: the message tail, beginning ": ".
  std::string tail() const;
  // Any thread: the reason's numbers by name, in order ("sampleRate"; "channels";
  // "samples", "maxSamples"), empty for the others.
  std::vector<std::pair<std::string, double>> details() const;

  bool operator==(const DrumKitRefusalReason&) const = default;
};

struct DrumKitRefusal {
  DrumKitRefusalReason reason;
  std::string kit_id;
  std::optional<std::string> sample;  // the file concerned

  // Any thread: "drum kit {id}[ sample {file}]{tail}".
  std::string text() const;
  std::string message() const { return text(); }

  bool operator==(const DrumKitRefusal&) const = default;
};

// Any thread: the notice of a refusal: its code, its text as message, "engine-host: " and
// the text as line, details "kitId", "sample" (when named), then the reason's numbers.
host_notice::HostNotice kit_refusal_notice(const DrumKitRefusal& refusal);

namespace sample {

// Preparation thread: file `file` of kit `kit_id` decoded (at most 2,097,152 samples),
// checked and converted to `sample_rate`. `total` is the kit's running count of prepared
// samples; it is raised (saturating) before the kit cap is checked and stays raised when
// that check refuses.
std::expected<SharedSample, DrumKitRefusal> prepare_sample(std::string_view kit_id, std::uint32_t sample_rate,
                                                           const DrumSampleSource& source, std::string_view file,
                                                           std::uint64_t& total);

}  // namespace sample

// Preparation thread: kit `kit` prepared for `sample_rate`, its key table completed
// through `catalogue`'s alias table (one level). Missing files thin the kit out; any
// other refusal refuses the whole kit.
std::expected<PreparedDrumKit, DrumKitRefusal> prepare_drum_kit(const drum_kits::DrumKit& kit,
                                                                const drum_kits::DrumCatalogue& catalogue,
                                                                std::uint32_t sample_rate,
                                                                const DrumSampleSource& source);

}  // namespace tarvik_engine_host::drum_kit_prepare
