// Saving and loading 32 MiB assets through the asset library, each paired with the plain
// file operation on the same bytes in the same run: a save against one write + fsync of
// a file, a load against one read of a whole file. The summary prints each ratio as
// baseline time / library time (1.0: as fast as the plain operation; target >= 0.8).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "asset_library.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvik_engine_host::asset_library;
using tarvik_engine_host::asset_residency::AssetKind;

constexpr std::size_t kAssetBytes = 32u << 20;
constexpr int kIterations = 24;

// Beside the program (on the build's disk, not a memory file system, so fsync is real).
const fs::path& work_dir() {
  // Created once, on first use, and shared by all benchmarks. mkdtemp replaces the X characters
  // inside tmpl itself, so the path is built from it only afterwards.
  static const fs::path dir = [] {
    std::string tmpl = (fs::current_path() / "asset-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

const std::vector<std::uint8_t>& asset_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kAssetBytes);
    // A xorshift generator: the state must start non-zero, since zero would stay zero for ever.
    // The fixed start gives the same bytes in each run, and only the low byte of each state is
    // kept.
    std::uint32_t x = 2463534242u;
    for (auto& v : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = static_cast<std::uint8_t>(x);
    }
    return b;
  }();
  return bytes;
}

// Opened on first use and kept for the whole process, so the save and load benchmarks work on the
// same library.
AssetLibrary& library() {
  static const std::shared_ptr<AssetLibrary> lib = [] {
    auto opened = AssetLibrary::open(work_dir() / "library");
    if (!opened) std::abort();
    return *opened;
  }();
  return *lib;
}

// Mean milliseconds per operation, filled by record() and read by main once the benchmarks are
// done. The keys must match the names passed to ratio() there.
std::map<std::string, double> g_ms_per_op;

// Divides the time a benchmark summed itself by its iterations; a later run under the same name
// replaces the value. The byte count covers all iterations, which gives the reported throughput.
void record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration total) {
  const double ms =
      std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  g_ms_per_op[name] = ms;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kAssetBytes));
}

void BM_PlainWriteFsync(benchmark::State& state) {
  const fs::path path = work_dir() / "plain.bin";
  const auto& bytes = asset_bytes();
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Truncating makes each iteration write the full file again. Open, fsync and close all fall
    // inside the timed span, and the file left behind is what BM_PlainRead reads.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues from where it stopped; an
    // error or no progress ends the program.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    total += std::chrono::steady_clock::now() - t0;
  }
  record(state, "write+fsync", total);
}

// Each iteration saves under the same id, so from the second one on the library already holds that
// asset.
void BM_LibrarySave(benchmark::State& state) {
  const NewAsset asset{"bench-asset", "Bench", {{"source", "bench"}}, AssetKind::NamModel};
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!library().save(asset, asset_bytes())) std::abort();
    total += std::chrono::steady_clock::now() - t0;
  }
  record(state, "save", total);
}

void BM_PlainRead(benchmark::State& state) {
  // Written by BM_PlainWriteFsync, which therefore has to run first.
  const fs::path path = work_dir() / "plain.bin";
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    // A new buffer per iteration, so its allocation and zero fill count towards the baseline. It
    // is freed only after the time has been taken.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
    total += std::chrono::steady_clock::now() - t0;
  }
  record(state, "read", total);
}

// Needs BM_LibrarySave to have run first, since it asks for the id and kind stored there.
void BM_LibraryLoad(benchmark::State& state) {
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto loaded = library().load(AssetKind::NamModel, "bench-asset");
    // Stops on an error, on an empty result and on a wrong size. The contents are not compared.
    if (!loaded || !*loaded || (*loaded)->bytes.size() != kAssetBytes) std::abort();
    benchmark::DoNotOptimize((*loaded)->bytes.data());
    total += std::chrono::steady_clock::now() - t0;
  }
  record(state, "load", total);
}

// Baselines and subjects alternate in the order below; both files exist before the reads.
BENCHMARK(BM_PlainWriteFsync)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
// The count is fixed at 24, so each benchmark moves 768 MiB. Real time is used because waiting for
// the disk does not show up in CPU time.
BENCHMARK(BM_LibrarySave)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryLoad)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Prints nothing if either side is absent, as when a filter left it out. A 40 ms baseline
  // against a 50 ms library time gives 0.800, just on target.
  auto ratio = [](const char* base, const char* subject) {
    if (!g_ms_per_op.contains(base) || !g_ms_per_op.contains(subject)) return;
    const double b = g_ms_per_op[base];
    const double s = g_ms_per_op[subject];
    std::printf("%-6s %8.2f ms per 32 MiB, %-11s %8.2f ms: ratio %.3f (target >= 0.8)\n", subject, s, base, b,
                b / s);
  };
  std::printf("\nSummary (baseline time / library time, same run):\n");
  ratio("write+fsync", "save");
  ratio("read", "load");
  // With an error code the removal does not throw, so leftover files do not change the exit
  // status.
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
