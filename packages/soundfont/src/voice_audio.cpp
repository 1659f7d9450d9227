// Audio thread: a voice's set-up from a recipe.
#include <algorithm>

#include "tables.hpp"
#include "voice.hpp"

namespace tarvik_soundfont::voice {
double lfo_delay(std::int32_t tc) noexcept {
  // Without this case the clamp would turn -32767 into index 0 and return the table's first entry
  // instead of exactly no delay.
  if (tc <= -32767) return 0.0;
  const std::int32_t i = std::clamp(tc + 15000, 0, 30000);
  return static_cast<double>(tables::fixture_timecents::TABLE()[static_cast<std::size_t>(i)]);
}

VoiceModulator VoiceModulator::from(const modulator::ResolvedModulator& m) noexcept {
  VoiceModulator v;
  v.amount = m.amount;
  v.destination = m.destination;
  v.transform = m.transform;
  v.source = m.source;
  v.amount_source = m.amount_source;
  const std::uint16_t primary = m.source.word();
  const std::uint16_t secondary = m.amount_source.word();
  // The flag needs the exact source word, no second source and one of the two destinations; a
  // modulator that differs in any of these is treated as an ordinary one.
  v.effects_send = (primary == kReverbSendSource || primary == kChorusSendSource) && secondary == 0 &&
                   (m.destination == 15 || m.destination == 16);
  v.resonance = primary == kResonanceSource && secondary == 0 && m.destination == 9;
  const auto is_wheel = [](const modulator::Source& s) { return s.is_cc && s.index == 1; };
  // The wheel counts in either source position, since it can drive the modulator directly or scale
  // its amount.
  v.modulation_wheel = (is_wheel(m.source) || is_wheel(m.amount_source)) && (m.destination == 5 || m.destination == 6);
  return v;
}

// Clears what the previous note left in the voice and copies the recipe's generators. `modulated`
// is not written here: it has to be filled from `generators` and the modulators before
// `finish_setup` reads it.
void Voice::begin_setup(const resolver::RecipeInputs& recipe, std::uint8_t channel_number, std::uint8_t played_key,
                        std::uint32_t sequence, double time) noexcept {
  active = true;
  started = false;
  in_release = false;
  sustained = false;
  channel = channel_number;
  key = played_key;
  note_sequence = sequence;
  velocity = recipe.velocity;
  exclusive_class = recipe.exclusive_class;
  generators = recipe.generators;
  target_key = recipe.target_key;
  root_key = recipe.root_key;
  poly_pressure = 0;
  release_time = std::numeric_limits<double>::infinity();
  start_time = time;
  release_override.reset();
  key_level = 1.0;
  key_pitch_cents = 0.0;
  portamento_duration = 0.0;
  pan_override = 0.0;
  portamento_from_key = -1;
  // Clearing keeps the capacity, so the loop below reuses the reserved storage. Growth beyond it
  // would allocate, and a failed allocation inside this noexcept function ends the program.
  modulators.clear();
  for (const modulator::ResolvedModulator& m : recipe.modulators) modulators.push_back(VoiceModulator::from(m));
  // The list only grows; when it is already long enough, its entries keep their earlier values.
  if (modulator_values.size() < modulators.size()) modulator_values.assign(modulators.size(), 0);
}

void Voice::finish_setup(const resolver::RecipeInputs& recipe, std::span<const float> plane, double time,
                         double sample_rate) noexcept {
  // Widened to 64 bits so that the sums of lengths, fine offsets and 32768-frame coarse offsets
  // below cannot overflow before they are clamped.
  const auto g = [&](std::size_t n) { return static_cast<std::int64_t>(modulated[n]); };
  sample = plane;
  root_step = recipe.playback_ratio;
  const std::int64_t len = static_cast<std::int64_t>(plane.size());
  // With 100000 frames, g(1) = -10 and g(12) = -1, the end is 100000 - 10 - 32768 = 67222.
  end = static_cast<std::size_t>(std::clamp<std::int64_t>(len + g(1) + 32768 * g(12), 0, len));
  // The start stays on an existing frame, at most len - 1; the inner max keeps the clamp's upper
  // bound at 0 for an empty plane.
  cursor = static_cast<double>(std::clamp<std::int64_t>(g(0) + 32768 * g(4), 0, std::max<std::int64_t>(len - 1, 0)));
  std::int64_t ls = std::clamp<std::int64_t>(static_cast<std::int64_t>(recipe.loop_start) + g(2) + 32768 * g(45), 0, len);
  std::int64_t le = std::clamp<std::int64_t>(static_cast<std::int64_t>(recipe.loop_end) + g(3) + 32768 * g(50), 0, len);
  // Offsets can push the loop points past each other; swapping them keeps loop_start <= loop_end.
  if (le < ls) std::swap(ls, le);
  loop_start = static_cast<std::size_t>(ls);
  loop_end = static_cast<std::size_t>(le);
  loop_mode = recipe.sample_mode;
  // A loop of zero length has nothing to repeat, so modes 1 and 3 fall back to playing without a
  // loop.
  if ((loop_mode == 1 || loop_mode == 3) && ls == le) loop_mode = 0;
  volume_envelope = envelopes::VolumeEnvelope::init(modulated, target_key, sample_rate, 128.0);
  modulation_envelope = envelopes::ModulationEnvelope::init(modulated, target_key, time);
  filter.reset(sample_rate);
  vibrato_phase = 0.25;
  modulation_phase = 0.25;
  // Stored as absolute synthesiser times, so `time` must be on the same clock that rendering uses.
  vibrato_start = time + lfo_delay(modulated[23]);
  modulation_lfo_start = time + lfo_delay(modulated[21]);
  pan = std::clamp(static_cast<double>(modulated[17]), -500.0, 500.0);
}

}  // namespace tarvik_soundfont::voice
