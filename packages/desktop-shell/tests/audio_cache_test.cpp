// The audio cache through the shell's dispatcher on a test port (curl as the client), and
// its store, trim and touch rules on real files (sparse files made with truncate, times
// set with touch -d).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "asset_server.hpp"
#include "audio_cache.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
namespace ac = tarvik_desktop_lib::audio_cache;
namespace as = tarvik_desktop_lib::asset_server;
namespace http = tarvik_platform::http;

// Returns standard output only and drops the exit status, so a failed command shows up through its
// missing output or a missing file. Error text is included only if the command redirects it.
std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_of(const fs::path& file) {
  // `sha256sum` prints the 64 hex digits first and the file name after them. The key used by the
  // cache is those digits in lower case.
  const std::string out = run("sha256sum '" + file.string() + "'");
  return out.substr(0, 64);
}

// The process id keeps test runs that overlap from sharing a folder, and clearing it first removes
// what an earlier process with the same id left.
fs::path fresh(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("cache-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Wants both access and modification time within the last five seconds. If `stat` fails, the
// zeroed structure gives times at the epoch and the result is false.
bool times_now(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  const auto now = ::time(nullptr);
  return now - st.st_mtim.tv_sec <= 5 && now - st.st_atim.tv_sec <= 5;
}

// Sorted because a directory walk has no fixed order. Hidden files are listed too, so a leftover
// upload temporary would show.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The dispatcher with a real cache and its workers.
class CacheServer : public ::testing::Test {
 protected:
  // Each step needs the one before it: the workers take the cache, the services use the cache and
  // the sender, and the dispatcher thread starts last, when all of them are in place.
  void SetUp() override {
    dir_ = fresh("server");
    auto cache = ac::initialize(dir_ / "data" / "audio-cache");
    ASSERT_TRUE(cache.has_value()) << cache.error().message();
    cache_.emplace(*cache);
    sender_.emplace(ac::spawn_workers(*cache_));
    services_.cache_touch_path = [](std::string_view p) { return ac::touch_path(p); };
    services_.cache_upload_path = [](std::string_view p) { return ac::upload_path(p); };
    // Translates the cache's own result into the one the dispatcher knows, which keeps the two
    // modules apart. The return after the switch covers a value outside the enumeration.
    services_.cache_touch = [this](const std::string& key) {
      switch (cache_->touch(key)) {
        case ac::TouchResult::MalformedKey: return as::TouchOutcome::Malformed;
        case ac::TouchResult::Missing: return as::TouchOutcome::Missing;
        case ac::TouchResult::Failed: return as::TouchOutcome::Failed;
        case ac::TouchResult::Touched: return as::TouchOutcome::Touched;
      }
      return as::TouchOutcome::Failed;
    };
    // Passes back whatever `dispatch` returns; a request that comes back was not queued.
    services_.cache_dispatch = [this](http::Request r, std::string key, std::optional<std::uint64_t> declared) {
      return ac::dispatch(std::move(r), std::move(key), declared, *sender_);
    };
    server_ = std::move(*as::create_http_server_on("127.0.0.1", 0));
    dispatcher_ = std::thread([this] { as::serve_assets(server_, as::AssetLookup::embedded(), services_); });
  }
  void TearDown() override {
    server_.stop();
    dispatcher_.join();
  }
  // curl's status line code, then the body, for a PUT of `file` or a POST touch.
  std::string put(const fs::path& file, const std::string& key, const std::string& extra = "") {
    // An empty `Expect:` stops curl from sending that header and waiting for a 100 answer. `-w`
    // adds a space and the status after the body, so a created entry reads `created 201` and an
    // answer without a body reads ` 204`. Host is set by hand because the real port differs from
    // 44631.
    return run("curl -s -H 'Host: localhost:44631' -H 'Origin: http://localhost:44631' -H 'Expect:' " + extra +
               " -w ' %{http_code}' -T '" + file.string() + "' http://127.0.0.1:" + std::to_string(server_.port()) +
               "/audio-cache/sha256:" + key);
  }
  std::string touch(const std::string& key) {
    return run("curl -s -X POST -H 'Host: localhost:44631' -H 'Origin: http://localhost:44631' -w ' %{http_code}' "
               "http://127.0.0.1:" + std::to_string(server_.port()) + "/audio-cache/sha256:" + key + "/touch");
  }
  fs::path root() const { return cache_->root(); }

  fs::path dir_;
  // Optional because it can be built only in `SetUp`, once the folder exists; the same goes for
  // the sender.
  std::optional<ac::AudioCache> cache_;
  std::optional<ac::UploadSender> sender_;
  as::Services services_;
  http::Server server_;
  std::thread dispatcher_;
};

TEST_F(CacheServer, UploadsHitsMismatchesAndReplacement) {
  const fs::path wav = dir_ / "tone.wav";
  run("sox -n -r 8000 -c 1 '" + wav.string() + "' synth 0.1 sine 440 2>&1");
  ASSERT_TRUE(fs::exists(wav));
  const std::string key = sha256_of(wav);
  EXPECT_EQ(put(wav, key), "created 201");
  EXPECT_EQ(slurp(root() / key), slurp(wav));
  // The root folder must be open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(root()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Puts the entry's times far back, so that recent times afterwards can only come from the hit.
  run("touch -d '2001-01-01' '" + (root() / key).string() + "'");
  // `-i` puts the response head into the output, so this pins all its header lines; a further
  // header would fail the comparison.
  EXPECT_EQ(put(wav, key, "-i"), "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                 "Cache-Control: no-store\r\n\r\n 204");
  EXPECT_TRUE(times_now(root() / key));
  EXPECT_EQ(names_in(root()), std::vector<std::string>{key});

  // Other bytes under the key of a valid entry: a hit, the entry unchanged.
  const fs::path other = dir_ / "other.bin";
  std::ofstream(other) << "other bytes";
  EXPECT_EQ(put(other, key), " 204");
  EXPECT_EQ(slurp(root() / key), slurp(wav));
  // Other bytes under a new key: a mismatch, nothing left behind.
  const std::string absent(64, 'b');
  // The key does not match the digest of the bytes sent. The listing after it also shows that the
  // temporary file is gone.
  EXPECT_EQ(put(other, absent), "hash-mismatch 422");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{key});
  // A wrong file under a key is replaced by a verified upload.
  const std::string other_key = sha256_of(other);
  // The existing file does not count as a hit merely because its name is right: its contents do
  // not match the key, so the upload is stored and answered with 201.
  std::ofstream(root() / other_key) << "corrupt";
  EXPECT_EQ(put(other, other_key), "created 201");
  EXPECT_EQ(slurp(root() / other_key), "other bytes");

  // Two uploads of one key at once: one entry, no temporaries.
  const fs::path big = dir_ / "big.bin";
  run("head -c 3000000 /dev/urandom > '" + big.string() + "'");
  const std::string big_key = sha256_of(big);
  std::string a, b;
  std::thread t1([&] { a = put(big, big_key); });
  std::thread t2([&] { b = put(big, big_key); });
  t1.join();
  t2.join();
  // Timing decides which upload finds the entry already present, so each may end as created or as
  // a hit, but neither may fail.
  EXPECT_TRUE((a == "created 201" || a == " 204") && (b == "created 201" || b == " 204")) << a << " / " << b;
  EXPECT_EQ(slurp(root() / big_key), slurp(big));
  // The three are the tone, the other file and the big one; a temporary left behind would make
  // four.
  EXPECT_EQ(names_in(root()).size(), 3u);
}

TEST_F(CacheServer, TouchesOfPresentAbsentDirectoryAndLink) {
  const std::string key(64, 'c');
  std::ofstream(root() / key) << "x";
  run("touch -d '2001-01-01' '" + (root() / key).string() + "'");
  EXPECT_EQ(touch(key), " 204");
  EXPECT_TRUE(times_now(root() / key));
  EXPECT_EQ(touch(std::string(64, 'd')), "Not Found 404");
  // A directory under a valid key name is not an entry and counts as missing.
  fs::create_directory(root() / std::string(64, 'e'));
  EXPECT_EQ(touch(std::string(64, 'e')), "Not Found 404");
  // The link points to a valid entry, yet the touch fails instead of following it.
  fs::create_symlink(root() / key, root() / std::string(64, 'f'));
  EXPECT_EQ(touch(std::string(64, 'f')), "Internal Server Error 500");
}

TEST(AudioCache, DeclaredAndStreamedLimits) {
  const fs::path dir = fresh("limits");
  auto cache = ac::initialize(dir / "c");
  ASSERT_TRUE(cache.has_value());
  bool read = false;
  // Records that it was called and reports the end of the body at once, so `read` shows whether
  // `store` refused before reading.
  const ac::BodyReader untouched = [&](std::span<char>) -> std::expected<std::size_t, http::Error> {
    read = true;
    return 0;
  };
  const std::string key = "sha256:" + std::string(64, '0');
  EXPECT_EQ(cache->store(key, untouched, ac::kEntryLimit + 1).outcome, ac::Outcome::TooLarge);
  EXPECT_FALSE(read);
  // Each key breaks one rule: a digit too few, a digit too many, an upper-case digit, another
  // algorithm name.
  for (const std::string& bad : std::vector<std::string>{"sha256:" + std::string(63, '0'), "sha256:" + std::string(65, '0'),
                                "sha256:" + std::string(63, '0') + "A", "sha512:" + std::string(64, '0')}) {
    EXPECT_EQ(cache->store(bad, untouched, std::nullopt).outcome, ac::Outcome::MalformedKey) << bad;
  }
  EXPECT_FALSE(read);
  // Exactly the limit declared is taken (here the bytes then mismatch the key).
  EXPECT_EQ(cache->store(key, untouched, ac::kEntryLimit).outcome, ac::Outcome::HashMismatch);
  // A body without a declared length is cut off one byte past the limit.
  std::uint64_t sent = 0;
  const ac::BodyReader endless = [&](std::span<char> out) -> std::expected<std::size_t, http::Error> {
    // Hands out at most the limit plus one byte in total and then reports the end, so a `store`
    // that failed to stop would still finish.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), ac::kEntryLimit + 1 - sent));
    std::fill_n(out.data(), n, 'z');
    sent += n;
    return n;
  };
  EXPECT_EQ(cache->store(key, endless, std::nullopt).outcome, ac::Outcome::TooLarge);
  // The one extra byte has to be read: without a declared length, only that byte tells a body at
  // the limit from one beyond it.
  EXPECT_EQ(sent, ac::kEntryLimit + 1);
  EXPECT_TRUE(names_in(cache->root()).empty());
}

TEST(AudioCache, QueueGivesTheSeventeenthBackAndContinueWaitsForTheWorker) {
  // No workers are attached to this queue, so jobs stay in it until the test takes them out, and
  // the fill level is known exactly.
  auto queue = std::make_shared<ac::UploadQueue>(ac::kQueueCapacity);
  ac::UploadSender sender(queue);
  for (std::size_t i = 0; i < ac::kQueueCapacity; ++i) {
    EXPECT_FALSE(ac::dispatch(http::Request{}, "k", std::nullopt, sender).has_value());
  }
  // Getting the request back is the sign that the queue is full.
  EXPECT_TRUE(ac::dispatch(http::Request{}, "k", std::nullopt, sender).has_value());
  // Empties the queue, so that the real request below finds room and is the next job out.
  for (std::size_t i = 0; i < ac::kQueueCapacity; ++i) EXPECT_TRUE(queue->pop().has_value());

  // "100 Continue" only once a worker takes the body.
  auto server = http::Server::bind("127.0.0.1", 0);
  // `-m 10` ends curl after ten seconds, so the join below cannot hang if no answer comes. The
  // body is the five bytes piped in, which matches the length declared to `dispatch`.
  const std::string cmd = "curl -s -m 10 -H 'Expect: 100-continue' -H 'Content-Type: x' --data-binary @- -w ' %{http_code}' "
                          "http://127.0.0.1:" + std::to_string(server->port()) + "/u";
  std::string out;
  std::thread client([&] { out = run("printf hello | " + cmd); });
  auto request = server->next();
  ASSERT_TRUE(request.has_value());
  EXPECT_FALSE(ac::dispatch(std::move(*request), "k", 5, sender).has_value());
  auto job = queue->pop();
  ASSERT_TRUE(job.has_value());
  // The test plays the worker from here on: it opens the body before reading, which lets the
  // waiting client send it.
  ASSERT_TRUE(job->request.start_body().has_value());
  char buf[16];
  std::string body;
  // Zero bytes mark the end of the body; an error makes the condition false and ends the loop as
  // well.
  while (auto n = job->request.read_body(buf)) {
    if (*n == 0) break;
    body.append(buf, *n);
  }
  EXPECT_EQ(body, "hello");
  ac::respond(std::move(job->request), {ac::Outcome::HashMismatch, std::nullopt});
  // `out` is written by the client thread, so it may be read only after the join.
  client.join();
  EXPECT_EQ(out, "hash-mismatch 422");
}

TEST(AudioCache, TrimAtTheLimitByAgeThenNameSkippingOthers) {
  const fs::path dir = fresh("trim");
  const fs::path root = dir / "c";
  fs::create_directories(root);
  // The time is set after the size, because `truncate` itself changes the modification time.
  auto make = [&](const std::string& name, std::uint64_t size, const std::string& when) {
    run("truncate -s " + std::to_string(size) + " '" + (root / name).string() + "' && touch -d '" + when + "' '" +
        (root / name).string() + "'");
  };
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  // Four entries of this size add up to the limit, so the first `initialize` has nothing to evict.
  const std::uint64_t quarter = ac::kTotalLimit / 4;
  make(d, quarter, "2001-01-01 00:00:00");
  make(b, quarter, "2002-01-01 00:00:00");
  make(a, quarter, "2002-01-01 00:00:00");  // same time as b: evicted first by name
  make(c, quarter, "2003-01-01 00:00:00");
  // Both this and the text file are older than the entries and just as large. If they counted, the
  // total would be over the limit, and they would be the first to go.
  make(std::string(64, 'A'), quarter, "2000-01-01");    // upper case: not an entry
  make("notes.txt", quarter, "2000-01-01");
  make(".audio-upload-1-2", 10, "2000-01-01");
  auto cache = ac::initialize(root);
  ASSERT_TRUE(cache.has_value());
  // Exactly the limit: nothing goes; the leftover temporary does.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{std::string(64, 'A'), a, b, c, d, "notes.txt"}));

  // One byte more: the oldest goes (d), then, with a leased, b.
  run("truncate -s " + std::to_string(quarter + 1) + " '" + (root / c).string() + "'");
  {
    ac::MaintenanceLease lease(a, cache->state());
    // `trim_finals` is called with the state's mutex held. At the end of the block the lock is
    // released before the lease, as it was made after it.
    std::lock_guard lock(cache->state()->mutex);
    ASSERT_TRUE(cache->trim_finals(*cache->state()).has_value());
  }
  EXPECT_EQ(names_in(root), (std::vector<std::string>{std::string(64, 'A'), a, b, c, "notes.txt"}));
  // With `c` at two quarters and one byte, `a`, `b` and `c` together are again one byte over, and
  // evicting a single quarter is enough.
  run("truncate -s " + std::to_string(quarter * 2 + 1) + " '" + (root / c).string() + "'");
  {
    std::lock_guard lock(cache->state()->mutex);
    ASSERT_TRUE(cache->trim_finals(*cache->state()).has_value());
  }
  // a and b share a time: a, first by name, is enough.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{std::string(64, 'A'), b, c, "notes.txt"}));

  // A root that is a link to a folder is refused.
  fs::create_symlink(root, dir / "link");
  const auto linked = ac::initialize(dir / "link");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "audio cache root is not a real directory");
}

TEST(AudioCache, TrimKeepsAtMostTheCountLimitOfEntries) {
  const fs::path dir = fresh("count");
  const fs::path root = dir / "c";
  fs::create_directories(root);
  // One more empty entry than the limit: bytes are far below theirs.
  const auto name = [](std::size_t i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064zx", i);
    return std::string(hex);
  };
  // The `<=` is meant: it makes one file more than the limit.
  for (std::size_t i = 0; i <= ac::kCountLimit; ++i) {
    std::ofstream(root / name(i)).flush();
  }
  // The newest by name order is made the oldest by time: it is the one evicted.
  const std::string oldest = name(ac::kCountLimit);
  // Access time and modification time, in that order, both in 2001 and so well before the files
  // just made.
  const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / oldest).c_str(), times, 0), 0);
  auto cache = ac::initialize(root);
  ASSERT_TRUE(cache.has_value());
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++left;
  EXPECT_EQ(left, ac::kCountLimit);
  EXPECT_FALSE(fs::exists(root / oldest));
  // First by name, it would have gone if names counted before age.
  EXPECT_TRUE(fs::exists(root / name(0)));
}

TEST(AudioCache, RoutePaths) {
  const std::string key = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(ac::upload_path("/audio-cache/" + key), key);
  EXPECT_EQ(ac::upload_path("/audio-cache/" + key + "?x"), key);
  // The path is not decoded, so a colon written as `%3A` does not give a key.
  EXPECT_EQ(ac::upload_path("/audio-cache/sha256%3A" + std::string(64, 'a')), std::nullopt);
  EXPECT_EQ(ac::upload_path("/audio-cache/" + key + "/touch"), std::nullopt);
  EXPECT_EQ(ac::touch_path("/audio-cache/" + key + "/touch"), key);
  EXPECT_EQ(ac::touch_path("/audio-cache/" + key + "/touch?y"), key);
  // An empty key, and on the next line no key part at all; both give no value.
  EXPECT_EQ(ac::touch_path("/audio-cache//touch"), std::nullopt);
  EXPECT_EQ(ac::touch_path("/audio-cache/touch"), std::nullopt);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
