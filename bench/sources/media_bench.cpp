// Decoding a five-minute stereo 44.1 kHz file through the source store's register path
// ("registerEncoded": content hash, probe, decode into planes, entry), per format, against
// a plain decode loop over the same library in the same run. Also the peak of heap memory
// allocated during one registration, as a ratio to the decoded PCM size (counted by a
// global operator new hook; the libraries' own small fixed buffers come from malloc and
// are not counted).
//
// Files are made at start by sox (and flac, lame) in a temporary directory.
#include <benchmark/benchmark.h>
#include <mpg123.h>
#include <sndfile.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <malloc.h>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "media_decode.hpp"
#include "sources.hpp"

// The replacement operators below pair malloc with free; GCC cannot see that through them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// ---- counting allocator ------------------------------------------------------------------
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) /
                                                                 static_cast<std::size_t>(a) *
                                                                 static_cast<std::size_t>(a));
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }

namespace {

namespace fs = std::filesystem;
using tarvik_engine_host::payload::Bytes;
using tarvik_engine_host::payload::Payload;

struct Fixture {
  fs::path dir;
  std::map<std::string, Bytes> files;  // "wav", "flac", "mp3"
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "tarvik-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    const std::string cd = "cd '" + dir.string() + "' && ";
    const auto run = [&](const std::string& c) {
      if (std::system((cd + c + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error(c);
    };
    run("sox -n -r 44100 -c 2 -b 16 five.wav synth 300 pinknoise sine 440 gain -6");
    run("flac -s -f -o five.flac five.wav");
    run("lame --quiet -b 192 five.wav five.mp3");
    for (const std::string ext : {"wav", "flac", "mp3"}) {
      std::ifstream in(dir / ("five." + ext), std::ios::binary);
      files[ext] = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---- plain decode loops: the library alone, output into one interleaved vector --------
struct Mem {
  const Bytes* bytes;
  sf_count_t pos = 0;
};
sf_count_t m_len(void* u) { return static_cast<sf_count_t>(static_cast<Mem*>(u)->bytes->size()); }
sf_count_t m_seek(sf_count_t off, int whence, void* u) {
  auto* m = static_cast<Mem*>(u);
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : static_cast<sf_count_t>(m->bytes->size());
  m->pos = std::clamp<sf_count_t>(base + off, 0, static_cast<sf_count_t>(m->bytes->size()));
  return m->pos;
}
sf_count_t m_read(void* out, sf_count_t n, void* u) {
  auto* m = static_cast<Mem*>(u);
  const sf_count_t k = std::min<sf_count_t>(n, static_cast<sf_count_t>(m->bytes->size()) - m->pos);
  std::memcpy(out, m->bytes->data() + m->pos, static_cast<std::size_t>(k));
  m->pos += k;
  return k;
}
sf_count_t m_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t m_tell(void* u) { return static_cast<Mem*>(u)->pos; }

std::size_t plain_sndfile(const Bytes& bytes) {
  Mem mem{&bytes};
  SF_VIRTUAL_IO vio{m_len, m_seek, m_read, m_write, m_tell};
  SF_INFO info{};
  SNDFILE* f = sf_open_virtual(&vio, SFM_READ, &info, &mem);
  if (f == nullptr) throw std::runtime_error("sf_open_virtual");
  std::vector<float> pcm(static_cast<std::size_t>(info.frames * info.channels));
  const sf_count_t got = sf_readf_float(f, pcm.data(), info.frames);
  sf_close(f);
  benchmark::DoNotOptimize(pcm.data());
  return static_cast<std::size_t>(got);
}

mpg123_ssize_t p_read(void* u, void* out, size_t n) {
  return static_cast<mpg123_ssize_t>(m_read(out, static_cast<sf_count_t>(n), u));
}
off_t p_seek(void* u, off_t off, int whence) { return static_cast<off_t>(m_seek(off, whence, u)); }

std::size_t plain_mpg123(const Bytes& bytes) {
  Mem mem{&bytes};
  mpg123_handle* h = mpg123_new(nullptr, nullptr);
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
  mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
  mpg123_replace_reader_handle(h, p_read, p_seek, nullptr);
  mpg123_open_handle(h, &mem);
  std::vector<float> pcm;
  for (;;) {
    off_t num = 0;
    unsigned char* audio = nullptr;
    size_t n = 0;
    const int r = mpg123_decode_frame(h, &num, &audio, &n);
    if (r == MPG123_DONE || (r != MPG123_OK && r != MPG123_NEW_FORMAT)) break;
    const auto* f = reinterpret_cast<const float*>(audio);
    pcm.insert(pcm.end(), f, f + n / sizeof(float));
  }
  mpg123_close(h);
  mpg123_delete(h);
  benchmark::DoNotOptimize(pcm.data());
  return pcm.size() / 2;
}

void BM_plain(benchmark::State& state, const std::string& ext) {
  const Bytes& bytes = fixture().files.at(ext);
  std::size_t frames = 0;
  for (auto _ : state) frames = ext == "mp3" ? plain_mpg123(bytes) : plain_sndfile(bytes);
  state.counters["frames"] = static_cast<double>(frames);
}

struct Peak {
  double ratio = 0.0;
  double pcm_mib = 0.0;
};
std::map<std::string, Peak> g_peaks;

void BM_register(benchmark::State& state, const std::string& ext) {
  const tarvik_engine_host::payload::Array args = {Payload("five"), Payload(fixture().files.at(ext)),
                                                   Payload("five." + ext)};
  double frames = 0;
  for (auto _ : state) {
    auto store = tarvik_engine_host::sources::SourceStore::with_audio_cache_root(std::nullopt);
    const auto live_before = g_live.load();
    g_peak.store(live_before);
    auto r = tarvik_engine_host::sources::handle_request(store, "registerEncoded", args);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    frames = *r->get("frames")->as_number();
    const double pcm_bytes = frames * 2 * sizeof(float);
    g_peaks[ext] = {static_cast<double>(g_peak.load() - live_before) / pcm_bytes, pcm_bytes / 1048576.0};
    state.PauseTiming();
    store = tarvik_engine_host::sources::SourceStore::with_audio_cache_root(std::nullopt);
    state.ResumeTiming();
  }
  state.counters["frames"] = frames;
  state.counters["peak_over_pcm"] = g_peaks[ext].ratio;
}

// The decoder alone (no hash, no store), to split the register path's cost.
void BM_decode(benchmark::State& state, const std::string& ext) {
  const Bytes& bytes = fixture().files.at(ext);
  for (auto _ : state) {
    auto r = tarvik_engine_host::media_decode::decode_bytes(bytes, "five." + ext, 67'108'864);
    benchmark::DoNotOptimize(r);
  }
}

// Records each run's time per iteration for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  mpg123_init();
  fixture();
  for (const std::string ext : {"wav", "flac", "mp3"}) {
    benchmark::RegisterBenchmark(("plain/" + ext).c_str(), BM_plain, ext)->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark(("decode/" + ext).c_str(), BM_decode, ext)->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark(("register/" + ext).c_str(), BM_register, ext)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  std::printf("\nsummary (5 min stereo 44.1 kHz; speed = plain time / register time, target >= 0.9;"
              " peak = heap peak during one registration / decoded PCM bytes, target <= 1.3)\n");
  for (const std::string ext : {"wav", "flac", "mp3"}) {
    const double plain = recorder.seconds["plain/" + ext + "/iterations:5"];
    const double reg = recorder.seconds["register/" + ext + "/iterations:5"];
    const double dec = recorder.seconds["decode/" + ext + "/iterations:5"];
    std::printf("  %-4s  plain %7.1f ms  decode %7.1f ms (speed %.3f)  register %7.1f ms  speed %.3f  peak %.3f"
                " (PCM %.1f MiB, file %.1f MiB)\n",
                ext.c_str(), plain, dec, dec > 0 ? plain / dec : 0.0, reg, reg > 0 ? plain / reg : 0.0,
                g_peaks[ext].ratio, g_peaks[ext].pcm_mib,
                static_cast<double>(fixture().files.at(ext).size()) / 1048576.0);
  }
  benchmark::Shutdown();
  return 0;
}
