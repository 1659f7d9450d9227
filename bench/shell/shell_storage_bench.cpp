// The shell's durable writes against plain loops in the same run:
// - `AudioCache::store` of a 256 MiB body against the floor: the same bytes written in
//   64 KiB pieces, fsynced and hashed with OpenSSL SHA-256 (target ratio floor/store at
//   least 0.9), and against write plus fsync alone;
// - a 1 GiB save through the dispatcher and `handle_upload` (a loopback client sends the
//   body) against write plus fsync of the same bytes (target at least 0.9).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "asset_server.hpp"
// The engine host's library has headers of the same names earlier on the include path.
#include "../../packages/desktop-shell/src/audio_cache.hpp"
#include "file_save.hpp"

namespace {

namespace fs = std::filesystem;
namespace ac = tarvik_desktop_lib::audio_cache;
namespace fsv = tarvik_desktop_lib::file_save;
namespace as = tarvik_desktop_lib::asset_server;
namespace http = tarvik_platform::http;
using Clock = std::chrono::steady_clock;

// Both totals in use are whole multiples of this piece: 256 MiB is 4096 pieces and 1 GiB is 16384.
// The write, hash and send loops move whole pieces only, so another total would be rounded up and
// no longer match the announced length.
constexpr std::size_t kPiece = 65'536;

// The bytes depend only on their index, so separate calls return identical pieces. `key_of` and
// the body given to the cache rely on this: the key must be the hash of exactly what is stored.
// For example, p[1] is 131, and p[128] is 128 ^ 1 = 129.
std::vector<char> pattern() {
  std::vector<char> p(kPiece);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return p;
}

// Seconds to write `total` bytes in pieces (hashing them when asked), then fsync.
double write_loop(const fs::path& file, std::uint64_t total, bool hash) {
  // Built before the clock starts, so that making the pattern is not counted as writing.
  const auto piece = pattern();
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The context is set up and finished even when `hash` is false. It then digests no input, a
  // small cost that does not grow with `total`.
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t done = 0; done < total; done += kPiece) {
    if (hash) EVP_DigestUpdate(ctx, piece.data(), piece.size());
    if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
  }
  unsigned char digest[32];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  ::fsync(fd);
  ::close(fd);
  // The time is taken after the fsync and the close, so it covers getting the data to storage and
  // not just filling the page cache. Removing the file comes later and is not timed.
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove(file);
  return s;
}

std::string key_of(std::uint64_t total) {
  const auto piece = pattern();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t done = 0; done < total; done += kPiece) EVP_DigestUpdate(ctx, piece.data(), piece.size());
  unsigned char digest[32];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (const unsigned char b : digest) {
    // High half first, then low half: 0xa7 gives "a" from 10 and "7" from 7, so 32 digest bytes
    // become 64 digits.
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return "sha256:" + hex;
}

void BM_CacheStoreAgainstFloor(benchmark::State& state) {
  constexpr std::uint64_t kTotal = 256ull << 20;
  const fs::path dir = fs::temp_directory_path() / ("tarvik-bench-cache-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto cache = ac::initialize(dir / "cache");
  // Computed once, outside the timed part, because each iteration stores the same bytes.
  const std::string key = key_of(kTotal);
  const auto piece = pattern();
  for (auto _ : state) {
    // Starts again from 0 in each iteration, so the reader delivers a full body every time. Once
    // `sent` reaches `kTotal` the minimum below is 0, and the reader returns 0 bytes.
    std::uint64_t sent = 0;
    const ac::BodyReader body = [&](std::span<char> out) -> std::expected<std::size_t, http::Error> {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), kTotal - sent));
      std::copy_n(piece.data(), n, out.data());  // pieces are 64 KiB, like the pattern
      sent += n;
      return n;
    };
    const auto start = Clock::now();
    const auto result = cache->store(key, body, kTotal);
    const double store_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (result.outcome != ac::Outcome::Created) state.SkipWithError("store did not create the entry");
    // `substr(7)` drops "sha256:" and leaves the 64 digits that name the entry's file. Without
    // this removal the next iteration would find the entry present instead of creating it.
    fs::remove(cache->root() / key.substr(7));
    const double floor_s = write_loop(dir / "floor.bin", kTotal, true);
    const double plain_s = write_loop(dir / "plain.bin", kTotal, false);
    state.counters["store_s"] = store_s;
    state.counters["floor_s"] = floor_s;
    // Baseline time over store time, so higher is better: 0.9 s against 1.0 s gives 0.9. Each
    // iteration overwrites the counters, which leaves the values of the last one.
    state.counters["ratio_floor"] = floor_s / store_s;
    state.counters["ratio_write_fsync"] = plain_s / store_s;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CacheStoreAgainstFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FileSaveAgainstWriteAndFsync(benchmark::State& state) {
  constexpr std::uint64_t kTotal = 1ull << 30;
  const fs::path dir = fs::temp_directory_path() / ("tarvik-bench-save-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fsv::FileSaveBroker broker;
  (void)broker.configure_journal(dir / "data");
  // The services' lambda refers to `sender`, and the dispatcher thread refers to `server` and
  // `services`, so all of them must live until the thread is joined.
  const auto sender = fsv::spawn_workers(broker);
  as::Services services;
  services.file_save_target_ok = [](std::string_view t) { return fsv::upload_path(t).has_value(); };
  services.offer_file_save = [&](http::Request r, std::optional<std::uint64_t> d) { return sender.offer(std::move(r), d); };
  auto server = as::create_http_server_on("127.0.0.1", 0);
  std::thread dispatcher([&] { as::serve_assets(*server, as::AssetLookup::embedded(), services); });
  const auto piece = pattern();
  for (auto _ : state) {
    // Each upload needs its own token, which becomes part of the request path. The callback
    // supplies the destination at once, ignoring the suggested name.
    const auto token = fsv::begin_file_save("big.bin", kTotal, broker, [&](std::string_view) {
      return std::optional<fs::path>(dir / "big.bin");
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const std::string head = "PUT /file-save/" + token->value() +
                             " HTTP/1.1\r\nHost: localhost:44631\r\nOrigin: http://localhost:44631\r\nContent-Length: " +
                             std::to_string(kTotal) + "\r\n\r\n";
    // The clock starts once the socket is connected, so connection set-up and the token request
    // stay out of the save time.
    const auto start = Clock::now();
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send, which ends the
    // loop, instead of a SIGPIPE that would kill the benchmark.
    for (std::uint64_t done = 0; done < kTotal; done += kPiece) {
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
    }
    char answer[512];
    // Blocks until the server answers, so the measured time runs to the response and not merely to
    // the last byte handed to the kernel.
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    const double save_s = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (n <= 0 || std::string_view(answer, static_cast<std::size_t>(n)).find(" 201 ") == std::string_view::npos) {
      state.SkipWithError("the save did not answer 201");
    }
    fs::remove(dir / "big.bin");
    const double plain_s = write_loop(dir / "plain.bin", kTotal, false);
    state.counters["save_s"] = save_s;
    state.counters["write_fsync_s"] = plain_s;
    state.counters["ratio"] = plain_s / save_s;
  }
  // `stop` comes first so that `serve_assets` can return and the join can finish. Destroying a
  // thread that is still joinable would terminate the program.
  server->stop();
  dispatcher.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_FileSaveAgainstWriteAndFsync)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
