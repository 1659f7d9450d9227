// Fuzzes the bank parser. Every input ends in a model or an error; a model keeps the
// invariants the rest of the synthesiser relies on (bag ranges inside the record lists,
// owners inside the header lists, names UTF-8, ranges ascending), the same with the
// sample data skipped, its preset list selects inside the list, and every preset resolves
// at keys 0, 60, 127 and velocities 1, 127 into an error kind or recipes that name
// samples of the bank; a voice set up from each recipe renders four chunks inside its plane.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <map>
#include <vector>

#include "compute_modulator.hpp"
#include "note_on.hpp"
#include "pcm.hpp"
#include "render_voice.hpp"
#include "synth_channel.hpp"
#include "tables.hpp"
#include "voice.hpp"
#include "patch.hpp"
#include "sf3.hpp"

namespace sf3 = tarvik_soundfont::sf3;
namespace patch = tarvik_soundfont::patch;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto bank = sf3::parse(bytes);
  auto skipped = sf3::parse_with(bytes, true);
  check(bank.has_value() == skipped.has_value(), "skip flag changes the outcome");
  if (!bank) {
    check(bank.error() == skipped.error(), "skip flag changes the error");
    check(!bank.error().message().empty(), "empty message");
    return 0;
  }
  check(skipped->sample_data.empty(), "skipped sample data kept");
  for (const auto& z : bank->preset_zones) {
    check(z.generator_start <= z.generator_end && z.generator_end <= bank->preset_generators.size(),
          "pgen range");
    check(z.modulator_start <= z.modulator_end && z.modulator_end <= bank->preset_modulators.size(),
          "pmod range");
    check(!z.key_range || z.key_range->lo <= z.key_range->hi, "key range");
  }
  for (const auto& z : bank->instrument_zones) {
    check(z.generator_end <= bank->instrument_generators.size(), "igen range");
    check(z.modulator_end <= bank->instrument_modulators.size(), "imod range");
    check(!z.velocity_range || z.velocity_range->lo <= z.velocity_range->hi, "velocity range");
  }
  for (auto owner : bank->preset_zone_owners) {
    check(bank->presets.empty() ? owner == 0 : owner < bank->presets.size(), "preset owner");
  }
  for (auto owner : bank->instrument_zone_owners) {
    check(bank->instruments.empty() ? owner == 0 : owner < bank->instruments.size(), "instrument owner");
  }
  for (const auto& s : bank->samples) {
    check(sf3::is_utf8(s.name), "sample name");
    check(s.original_pitch < 128, "pitch");
    if (s.compressed) {
      check(s.compressed->byte_end <= bank->sample_data.size(), "compressed range");
    } else {
      check(2 * static_cast<std::uint64_t>(s.end) <= bank->sample_data.size(), "frame range");
    }
  }
  tarvik_soundfont::tables::warm_tables();
  const auto channel = tarvik_soundfont::synth::Channel::initial(0);
  std::map<std::uint32_t, tarvik_soundfont::pcm::Plane> planes;
  std::vector<float> left(128), right(128);
  auto voice = tarvik_soundfont::voice::Voice::empty(1, 128, 48000.0);
  // A small frame budget keeps streams that understate their length inside the fuzzer's
  // memory limit.
  tarvik_soundfont::pcm::FrameBudget budget(1U << 24);
  const auto play = [&](const tarvik_soundfont::resolver::RecipeInputs& r) {
    auto found = planes.find(r.sample_index);
    if (found == planes.end()) {
      auto plane = tarvik_soundfont::pcm::decode_bank_sample(*bank, r.sample_index, budget);
      found = planes.emplace(r.sample_index, plane ? *plane : nullptr).first;
    }
    if (!found->second) return;
    voice.begin_setup(r, 0, r.target_key, 0, 0.0);
    tarvik_soundfont::compute_modulator::compute_modulators_full(channel, voice);
    voice.finish_setup(r, *found->second, 0.0, 48000.0);
    for (int chunk = 0; chunk < 4; ++chunk) {
      tarvik_soundfont::render_voice::render_voice(channel, voice, left, right, chunk * 128 / 48000.0, 48000.0);
    }
  };
  const auto list = patch::build_preset_list(*bank);
  for (std::uint32_t request : {0x00000000U, 0x00004801U, 0x00080500U, 0x007F0000U, 0x40001900U}) {
    for (std::uint8_t mode = 0; mode < 4; ++mode) {
      const auto chosen = patch::select_patch(list, request, mode);
      check(list.empty() ? !chosen : (chosen && *chosen < list.size()), "selection");
    }
  }
  for (std::size_t p = 0; p < bank->presets.size(); ++p) {
    for (std::uint8_t key : {0, 60, 127}) {
      for (std::uint8_t vel : {1, 127}) {
        auto recipes = tarvik_soundfont::note_on::resolve_note_recipes(*bank, p, key, vel, 48000);
        if (!recipes) {
          continue;
        }
        check(!recipes->empty(), "empty recipe list");
        for (const auto& r : *recipes) {
          check(r.sample_index < bank->samples.size(), "recipe sample");
          check(r.sample_mode <= 3 && r.target_key <= 127 && r.velocity <= 127 && r.root_key <= 127,
                "recipe fields");
          play(r);
        }
      }
    }
  }
  return 0;
}
