// The "sources" surface as a page drives it, at the real per-source limit: encoded files
// registered again and again under new ids, PCM registered with any frame count, windows
// read, sources retained and released. Every call ends in a result or a refusal; the
// samples the store holds never pass its budget and always equal its sources' sum.
//
// The budget is set to 134,217,728 samples (512 MiB of floats, two sources at the
// per-source limit) in place of the engine host's 1,073,741,824, so that reaching it stays
// inside the fuzzer's memory and time limits; every other bound is the engine host's own.
//
// Input: records [op][length u24 LE][bytes]. op % 4: 0 registerEncoded of the bytes (op / 4
// picks the file name hint), 1 register PCM (first byte: channels 1..4; next three: frames,
// little-endian, times 16; samples repeat the rest as floats), 2 getPcm (first byte picks a
// source; next four: start frame; next three: frame count), 3 release (first byte picks a
// source; op / 4 odd: retain instead). At most 8 records are run.
// Seed corpus (fuzz/corpus/sources_surface_fuzz): a WAV and a FLAC registered and read, and
// a 38 KB FLAC of silence that decodes to the per-source limit, registered three times.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sources.hpp"

namespace teh = tarvik_engine_host;
using teh::payload::Payload;

namespace {

constexpr std::uint64_t kFuzzBudget = 134'217'728;

std::uint64_t held_by_entries(const teh::sources::SourceStore& store, int ids) {
  std::uint64_t total = 0;
  for (int i = 0; i < ids; ++i) {
    if (const auto* e = store.find("s" + std::to_string(i))) total += e->samples;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = teh::sources::SourceStore::with_audio_cache_root(std::nullopt).with_pcm_budget(kFuzzBudget);
  static const char* const hints[] = {nullptr, "a.wav", "a.flac", "a.mp3"};
  int next_id = 0;
  std::size_t at = 0;
  for (int record = 0; record < 8 && at + 4 <= size; ++record) {
    const std::uint8_t op = data[at];
    const std::size_t length =
        std::min<std::size_t>(data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16, size - at - 4);
    const std::uint8_t* bytes = data + at + 4;
    at += 4 + length;
    auto byte = [&](std::size_t i) -> std::uint64_t { return i < length ? bytes[i] : 0; };
    const auto pick = [&](std::uint64_t b) {
      return Payload("s" + std::to_string(next_id == 0 ? 0 : b % next_id));
    };
    switch (op % 4) {
      case 0: {
        teh::payload::Array args{Payload("s" + std::to_string(next_id++)),
                                 Payload(teh::payload::Bytes(bytes, bytes + length))};
        if (const char* hint = hints[(op / 4) % 4]) args.emplace_back(hint);
        (void)teh::sources::handle_request(store, "registerEncoded", args);
        break;
      }
      case 1: {
        const std::size_t channels = 1 + byte(0) % 4;
        const std::uint64_t frames = (byte(1) | byte(2) << 8 | byte(3) << 16) * 16;
        teh::payload::Array planes;
        for (std::size_t c = 0; c < channels; ++c) {
          teh::payload::F32Array plane(static_cast<std::size_t>(frames));
          if (length > 4) {
            for (std::size_t f = 0; f < plane.size(); ++f) {
              plane[f] = static_cast<float>(bytes[4 + (f * channels + c) % (length - 4)]) / 128.0f - 1.0f;
            }
          }
          planes.emplace_back(std::move(plane));
        }
        const Payload format =
            Payload::object({{"channels", Payload(std::move(planes))}, {"sampleRate", 48000.0}});
        (void)teh::sources::handle_request(store, "register",
                                           {Payload("s" + std::to_string(next_id++)), format});
        break;
      }
      case 2: {
        const std::uint64_t start = byte(1) | byte(2) << 8 | byte(3) << 16 | byte(4) << 24;
        const std::uint64_t count = byte(5) | byte(6) << 8 | byte(7) << 16;
        const Payload window = Payload::object(
            {{"startFrame", static_cast<double>(start)}, {"frameCount", static_cast<double>(count)}});
        auto read = teh::sources::handle_request(store, "getPcm", {pick(byte(0)), window});
        if (read) {
          const auto* channels = read->get("channels")->as_array();
          for (const Payload& plane : *channels) {
            if (plane.as_f32() == nullptr || plane.as_f32()->size() != count) __builtin_trap();
          }
        }
        break;
      }
      default:
        (void)teh::sources::handle_post(store, (op / 4) % 2 ? "retain" : "release", {pick(byte(0))});
        break;
    }
    if (store.pcm_held() > store.pcm_budget() || store.pcm_held() != held_by_entries(store, next_id)) {
      __builtin_trap();
    }
  }
  return 0;
}
