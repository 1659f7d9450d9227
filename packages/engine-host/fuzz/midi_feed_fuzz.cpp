// Session documents of any shape through the MIDI feed derivations: the input is read as
// JSON by the wire's reader, and every feed kind is derived for each audible MIDI track
// (and a fixed id) over a tiny planner bank and a small prepared kit. None may crash or
// hit undefined behaviour; the feeds must come out sorted by frame.
// Seed corpus (fuzz/corpus/midi_feed_fuzz): small sessions with tempo, clips, offsets and
// hostile numbers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bank_builder.hpp"
#include "diag.hpp"
#include "json_tape.hpp"
#include "midi_feed.hpp"
#include "payload.hpp"
#include "pcm.hpp"
#include "sf3.hpp"

namespace {

using namespace tarvik_engine_host;

const drum_kit_prepare::PreparedDrumKit& fixture_kit() {
  static const drum_kit_prepare::PreparedDrumKit kit = [] {
    drum_kit_prepare::PreparedDrumKit k;
    k.kit_id = "fixture";
    k.sample_rate = 48000;
    auto sample = [] {
      auto s = std::make_shared<drum_kit_prepare::sample::PreparedDrumSample>();
      s->planes.push_back(std::make_shared<const std::vector<float>>(16, 0.5F));
      return drum_kit_prepare::SharedSample(std::move(s));
    };
    k.notes.push_back({{{{sample(), sample()}, 0.0F, 0.5F}, {{sample()}, 0.5F, 1.0F}}, 36});
    k.notes.push_back({{{{sample()}, 0.0F, 1.0F}}, 38});
    k.key_table[36] = 0;
    k.key_table[38] = 1;
    k.key_table[37] = 1;
    k.key_table[99] = 7;  // past the notes: skipped
    return k;
  }();
  return kit;
}

// A planner over a built bank of programs 0 to 9 (program p plays sample p over every
// key), program 5 on bank MSB 121, LSB 1; sample 9 is not decoded, so its notes fail.
const tarvik_soundfont::prepare::NotePlanner& fixture_planner() {
  static const tarvik_soundfont::prepare::NotePlanner planner = [] {
    auto layout = tarvik_soundfont::testkit::simple_bank(10, 64);
    layout.presets[5].bank = 121 | (1 << 8);
    auto bank =
        std::make_shared<const tarvik_soundfont::sf3::SoundFont>(*tarvik_soundfont::sf3::parse(layout.build()));
    auto samples = *tarvik_soundfont::pcm::PcmSetLoader::from_bank(*bank);
    std::erase_if(samples.artifacts, [](const tarvik_soundfont::pcm::PcmArtifact& a) { return a.index == 9; });
    return tarvik_soundfont::prepare::NotePlanner::new_planner(bank, samples, 48000);
  }();
  return planner;
}

template <class Events>
void check_sorted(const Events& events) {
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i].frame < events[i - 1].frame) __builtin_trap();
  }
}

void derive_all(const payload::Payload& session, std::string_view id, std::uint32_t rate) {
  tarvik_soundfont::prepare::NotePlanner planner = fixture_planner();
  const std::uint32_t patches[] = {0, 9, 0x01790500U, 0x00000500U, 0x00000900U};
  for (const std::uint32_t patch : patches) {
    if (const auto feed = midi_feed::derive_track_feed(session, id, planner, patch, rate)) {
      check_sorted(feed->events);
      (void)feed->open_at(0, 60, 24000);
    }
  }
  const auto ora = midi_feed::derive_ora_feed(session, id, rate);
  check_sorted(ora->ora_events);
  (void)ora->open_at(0, 60, 1);
  check_sorted(midi_feed::derive_drum_sampler_feed(session, id, fixture_kit(), rate)->drum_events);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    tarvik_common::diag::set_sink_for_tests([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  const auto json = tarvik_common::json::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  const auto session = payload::decode_payload(*json, {});
  if (!session) return 0;
  (void)midi_feed::bpm(*session);
  if (const payload::Payload* tracks = session->get("tracks"); tracks != nullptr && tracks->as_array() != nullptr) {
    for (const std::string_view id : midi_feed::instrument_track_ids(*tracks->as_array())) {
      derive_all(*session, id, 48000);
    }
  }
  derive_all(*session, "t1", 44100);
  return 0;
}
