// Preparing the acoustic drum kit ("vestbrokkit", 151 files of 1 s at 44,100 Hz made by
// sox) beside the plain work on the same bytes in the same run:
//   - for 48,000 Hz: libsndfile decoding plus libsoxr's very-high-quality conversion of
//     every file (target: preparation at most 3 times that);
//   - for 44,100 Hz (no conversion): libsndfile decoding alone (target: at most 1.1).
// The summary prints each ratio as preparation time / baseline time.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "drum_kit_prepare.hpp"
#include "drum_kits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvik_engine_host;

using Files = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// Returns the second parsed kit (index 1). A failed parse, or fewer than two kits, ends the run at
// once. The reference points into the result of parsed(), so it is only good while that result
// lives.
const drum_kits::DrumKit& acoustic_kit() {
  const auto& parsed = drum_kits::parsed();
  if (!parsed || parsed->kits.size() < 2) std::abort();
  return parsed->kits[1];
}

// The kit's files as 1 s mono 16-bit FLACs at 44,100 Hz, a sine per file.
const Files& kit_files() {
  // The lambda runs once, on the first call, and later calls return the same map. Both sides of a
  // comparison therefore read identical bytes, and sox is not run again.
  static const Files files = [] {
    std::string tmpl = (fs::temp_directory_path() / "drum-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl itself, so dir has to be built after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const fs::path dir(tmpl);
    Files out;
    int n = 0;
    for (const std::string& name : acoustic_kit().sample_files()) {
      const fs::path path = dir / name;
      // n gives each file its own pitch: the first is 100 Hz, the second 107 Hz and the 151st 100
      // + 7 * 150 = 1150 Hz. The fade has no fade-in and falls over the last 0.9 s. sox picks the
      // output format from the extension in the name.
      const std::string command = "sox -r 44100 -n -c 1 -b 16 '" + path.string() + "' synth 1 sine " +
                                  std::to_string(100 + 7 * n++) + " fade q 0 1 0.9";
      if (std::system(command.c_str()) != 0) std::abort();
      std::ifstream in(path, std::ios::binary);
      // Holding whole files in memory keeps disk reads out of the timed work and lets the
      // directory be removed below.
      out.emplace(name, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    fs::remove_all(dir);
    return out;
  }();
  return files;
}

// Serves the in-memory files to the preparation code, ignoring the first argument. The spans point
// into the static map, so they outlive the Source object. An unknown name gives nullopt. The map's
// std::less<> lets find take the string_view without building a string.
class Source final : public drum_kit_prepare::DrumSampleSource {
 public:
  std::optional<std::span<const std::uint8_t>> sample_bytes(std::string_view, std::string_view file) const override {
    const auto found = kit_files().find(file);
    if (found == kit_files().end()) return std::nullopt;
    return std::span<const std::uint8_t>(found->second);
  }
};

// libsndfile over memory.
struct Memory {
  // Not owned: the vector must outlive the SNDFILE opened over it.
  const std::vector<std::uint8_t>* bytes;
  // Read position in bytes, kept between 0 and the vector's size by vio_seek and vio_read.
  sf_count_t at = 0;
};
sf_count_t vio_size(void* user) { return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes->size()); }
// Clamps the target instead of failing. With 1000 bytes, -100 from SEEK_END lands on 900 and +50
// lands on 1000.
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<Memory*>(user);
  const auto size = static_cast<sf_count_t>(m->bytes->size());
  sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->at + offset : size + offset;
  m->at = std::clamp<sf_count_t>(to, 0, size);
  return m->at;
}
// Copies at most what is left, so asking for 64 bytes with 10 remaining returns 10, and 0 at the
// end. The subtraction cannot go negative because the position never passes the size.
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<Memory*>(user);
  const auto size = static_cast<sf_count_t>(m->bytes->size());
  const sf_count_t n = std::min(count, size - m->at);
  std::memcpy(ptr, m->bytes->data() + m->at, static_cast<std::size_t>(n));
  m->at += n;
  return n;
}
// Fills the write slot of SF_VIRTUAL_IO; files are opened with SFM_READ, so nothing is written.
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<Memory*>(user)->at; }

// Decodes every file to planar floats; converts each plane with libsoxr's very-high
// quality when `to_rate` differs from 44,100.
std::size_t baseline(unsigned to_rate) {
  // The initialiser is positional: length, seek, read, write, tell.
  SF_VIRTUAL_IO io{vio_size, vio_seek, vio_read, vio_write, vio_tell};
  std::size_t produced = 0;
  for (const auto& [name, bytes] : kit_files()) {
    Memory memory{&bytes};
    // libsndfile expects a zeroed format field when opening for reading, then fills in frames and
    // channels, which size the buffers below.
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    if (file == nullptr) std::abort();
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
    // Counts in frames, not single samples, hence info.frames here although the buffer holds
    // frames * channels floats.
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    std::vector<std::vector<float>> planes(static_cast<std::size_t>(info.channels),
                                           std::vector<float>(static_cast<std::size_t>(info.frames)));
    for (sf_count_t f = 0; f < info.frames; ++f) {
      // Splits the interleaved samples by channel: in a stereo file, frame 3 of channel 1 comes
      // from index 3 * 2 + 1 = 7.
      for (int c = 0; c < info.channels; ++c) planes[c][f] = interleaved[f * info.channels + c];
    }
    // At the files' own rate decoding is the whole baseline, so the resampler is skipped.
    if (to_rate == 44100) {
      produced += planes[0].size();
      benchmark::DoNotOptimize(planes.data());
      continue;
    }
    const soxr_io_spec_t spec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    for (const auto& plane : planes) {
      // Multiplying before dividing keeps the size exact up to the final truncation: 44,100
      // samples at 48,000 Hz give 48,000, plus 64 spare for rounding in the output length.
      std::vector<float> out(plane.size() * to_rate / 44100 + 64);
      std::size_t done = 0;
      // soxr_oneshot returns null on success and an error string otherwise. done receives the
      // count really written, which may be below the capacity.
      if (soxr_oneshot(44100, to_rate, 1, plane.data(), plane.size(), nullptr, out.data(), out.size(), &done,
                       &spec, &quality, nullptr) != nullptr) {
        std::abort();
      }
      produced += done;
      benchmark::DoNotOptimize(out.data());
    }
  }
  return produced;
}

// Mean milliseconds per iteration, keyed by the label given to timed(). main reads it after the
// runs, so the labels in both places must match exactly.
std::map<std::string, double> g_ms;

// Runs body once per iteration and stores its mean wall time: three iterations totalling 600 ms
// store 200. kit_files() is called first so that generating the files with sox falls outside the
// clock.
void timed(benchmark::State& state, const std::string& name, auto&& body) {
  (void)kit_files();
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    total += std::chrono::steady_clock::now() - t0;
  }
  g_ms[name] = std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
}

// One full preparation at the given rate, reading samples through Source. A failure aborts, so no
// ratio is printed from a broken run.
void prepare(unsigned rate) {
  const auto& parsed = drum_kits::parsed();
  const Source source;
  auto kit = drum_kit_prepare::prepare_drum_kit(acoustic_kit(), *parsed, rate, source);
  if (!kit) std::abort();
  benchmark::DoNotOptimize(kit->notes.data());
}

void BM_DecodeSoxrVhq48k(benchmark::State& state) { timed(state, "decode+soxr 48k", [] { baseline(48000); }); }
void BM_PrepareKit48k(benchmark::State& state) { timed(state, "prepare 48k", [] { prepare(48000); }); }
void BM_Decode44k(benchmark::State& state) { timed(state, "decode 44.1k", [] { baseline(44100); }); }
void BM_PrepareKit44k(benchmark::State& state) { timed(state, "prepare 44.1k", [] { prepare(44100); }); }

// Fixed iteration counts keep each baseline and its preparation on equal numbers of runs, and
// UseRealTime reports wall time, as timed() measures it.
BENCHMARK(BM_DecodeSoxrVhq48k)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrepareKit48k)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode44k)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrepareKit44k)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Prints the summary once both sides of a pair have been measured. The targets are only shown as
// text: missing one does not change the exit code.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* subject, const char* base, const char* target) {
    // A benchmark left out by a command-line filter has no entry; returning here avoids dividing
    // by a missing time.
    if (!g_ms.contains(base) || !g_ms.contains(subject)) return;
    std::printf("%-14s %9.2f ms, %-16s %9.2f ms: ratio %.3f (target <= %s)\n", subject, g_ms[subject], base,
                g_ms[base], g_ms[subject] / g_ms[base], target);
  };
  std::printf("\nSummary (preparation time / baseline time, same run):\n");
  ratio("prepare 48k", "decode+soxr 48k", "3");
  ratio("prepare 44.1k", "decode 44.1k", "1.1");
  return 0;
}
