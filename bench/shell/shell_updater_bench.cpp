// The updater's signature check and download, each against a baseline in the same run:
// - checking a 100 MiB archive's prehashed minisign signature (`minisign::verify_fd`)
//   against Debian's `minisign -V` on the same file: time ratio ours/minisign (target at
//   most 1);
// - downloading it over loopback https (`update_transfer::stream` into a file, and the
//   whole `Updater::download` with its signature check) against the curl command line
//   writing the same file from the same server: throughput ratio ours/curl (target at
//   least 0.9).
// Needs minisign, openssl, curl and /usr/bin/python3; medians of three runs each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "minisign.hpp"
#include "update_transfer.hpp"
#include "updater.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = tarvik_desktop_lib;
using Clock = std::chrono::steady_clock;

// 104,857,600 bytes. The generated file, the length passed to `stream`, the check on the received
// count and the throughput figures all use this one value.
constexpr std::size_t kArchiveBytes = 100u << 20;

// Returns the status from `std::system`, not the command's output. Callers that care compare it
// with 0, which means the command succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `EVP_EncodeBlock` writes 4 characters for each started group of 3 bytes, then a NUL, and returns
// the length without the NUL. For 4 bytes the buffer is 4 * 2 + 1 = 9, and the resize to 8 drops
// the NUL.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      static_cast<int>(bytes.size()))));
  return out;
}

// Takes a copy, so sorting leaves the caller's samples in run order. With three samples it returns
// index 1; the vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A signed 100 MiB archive served over loopback https.
struct Fixture {
  fs::path dir;
  // `base` has no trailing slash, so paths are appended with their own. `pubkey` is the base64 of
  // the whole public key file, not just of its key line.
  std::string base, pubkey;
  pid_t server = -1;

  // The order matters: the archive must exist before it is signed, and the manifest comes last
  // because it needs both the signature and the port the server reports.
  Fixture() {
    dir = fs::temp_directory_path() / ("tarvik-updater-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "served");
    const std::string d = dir.string();
    run("head -c " + std::to_string(kArchiveBytes) + " /dev/urandom > " + d + "/served/a.tar.gz");
    // `-W` creates a key without a password, so neither this step nor the signing below stops to
    // ask for one.
    run("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key >/dev/null 2>&1");
    run("minisign -S -s " + d + "/k.key -m " + d +
        "/served/a.tar.gz -t 'tarvik update version:0.2.1 file:a.tar.gz' >/dev/null 2>&1");
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/tls.key -out " + d +
        "/tls.crt -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1");
    pubkey = base64(read_file(dir / "k.pub"));
    int out[2];
    if (::pipe(out) != 0) return;
    server = ::fork();
    if (server == 0) {
      ::dup2(out[1], 1);
      const std::string script = std::string(TARVIK_SOURCE_DIR) + "/packages/desktop-shell/tests/support/https_fixture_server.py";
      const std::string cert = d + "/tls.crt", key = d + "/tls.key", root = d + "/served", log = d + "/requests.log";
      ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), root.c_str(), log.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The server's first output line is its port. Reading up to the newline also makes the
    // constructor wait for the server, and since the parent has closed its own write end, a child
    // that exits early ends the loop instead of blocking it.
    std::string port;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    base = "https://127.0.0.1:" + port;
    nlohmann::ordered_json manifest = {{"version", "0.2.1"},
                                       {"url", base + "/a.tar.gz"},
                                       {"signature", base64(read_file(dir / "served" / "a.tar.gz.minisig"))}};
    std::ofstream(dir / "served" / "latest.json") << manifest.dump();
  }
  ~Fixture() {
    // The guard matters because `kill` with pid -1 would signal every process this user may
    // signal. Killing and reaping the server comes before its folder is removed.
    if (server > 0) {
      ::kill(server, SIGKILL);
      ::waitpid(server, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

// Built on first use and shared by both benchmarks, so the archive, keys and server are made once.
// It is destroyed at normal program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyAgainstMinisign(benchmark::State& state) {
  auto& f = fixture();
  const fs::path archive = f.dir / "served" / "a.tar.gz";
  // The key is parsed from its base64 form, the signature from the plain text of the .minisig
  // file. Both are parsed outside the timed part.
  const auto key = *dl::minisign::parse_public_key_base64(f.pubkey);
  const auto sig = *dl::minisign::parse_signature(read_file(archive.string() + ".minisig"));
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int i = 0; i < 3; ++i) {
      // Opening the file is timed here because the command line tool must open it too. The tool's
      // time also includes starting a shell and a process.
      ours.push_back(seconds([&] {
        const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        if (!dl::minisign::verify_fd(key, sig, fd)) state.SkipWithError("verification failed");
        ::close(fd);
      }));
      theirs.push_back(seconds([&] {
        if (run("minisign -V -q -p " + (f.dir / "k.pub").string() + " -m " + archive.string()) != 0) {
          state.SkipWithError("minisign -V failed");
        }
      }));
    }
    state.counters["ours_s"] = median(ours);
    state.counters["minisign_s"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
  }
}
BENCHMARK(BM_VerifyAgainstMinisign)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DownloadAgainstCurl(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.dir / "out.bin";
  dl::update_transfer::TransferOptions options;
  options.extra_ca_file = f.dir / "tls.crt";
  for (auto _ : state) {
    std::vector<double> ours, service, theirs;
    for (int i = 0; i < 3; ++i) {
      ours.push_back(seconds([&] {
        // curl writes to the same path, so O_TRUNC makes each transfer start from an empty file.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const auto got = dl::update_transfer::stream(
            f.base + "/a.tar.gz", kArchiveBytes,
            [&](std::span<const std::uint8_t> b) { return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); },
            options);
        ::close(fd);
        if (!got || *got != kArchiveBytes) state.SkipWithError("download failed");
      }));
      // A new updater per run carries no state over from the last one. The current version 0.2.0
      // is below the manifest's 0.2.1, so `check` has an update to find, and `download` runs only
      // if it succeeds.
      service.push_back(seconds([&] {
        dl::updater::UpdaterConfig c;
        c.endpoint = f.base + "/latest.json";
        c.pubkey = f.pubkey;
        c.current = *dl::app_config::parse_semver("0.2.0");
        c.install_dir = f.dir / "install";
        c.transfer = options;
        dl::updater::Updater updater(c);
        if (!updater.check() || !updater.download()) state.SkipWithError("updater download failed");
      }));
      theirs.push_back(seconds([&] {
        if (run("curl -s --cacert " + (f.dir / "tls.crt").string() + " -o " + out.string() + " " + f.base +
                "/a.tar.gz") != 0) {
          state.SkipWithError("curl failed");
        }
      }));
    }
    const double mib = static_cast<double>(kArchiveBytes) / (1 << 20);
    state.counters["ours_MiB_s"] = mib / median(ours);
    state.counters["updater_MiB_s"] = mib / median(service);
    state.counters["curl_MiB_s"] = mib / median(theirs);
    // Throughput is size over time, so the ratio of throughputs is the inverse ratio of times:
    // curl at 0.45 s against 0.50 s here gives 0.9.
    state.counters["ratio"] = median(theirs) / median(ours);
    state.counters["ratio_updater"] = median(theirs) / median(service);
  }
}
BENCHMARK(BM_DownloadAgainstCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
