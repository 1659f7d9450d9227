// Concurrent uploads into one audio cache (same and different keys) with touches and
// trims meanwhile, and concurrent file-save commands against one broker (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio_cache.hpp"
#include "file_save.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
namespace ac = tarvik_desktop_lib::audio_cache;
namespace fsv = tarvik_desktop_lib::file_save;
namespace http = tarvik_platform::http;

// The key is "sha256:" and 64 lowercase hexadecimal digits, high half of each byte first; a byte
// 0x0a becomes "0a".
std::string key_of(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned i = 0; i < n; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

TEST(StorageConcurrency, UploadsTouchesAndTrimsShareOneCache) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("cache-conc-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto cache = ac::initialize(dir / "c");
  ASSERT_TRUE(cache.has_value());
  std::vector<std::string> bodies;
  // Sizes run from 100000 to 100003 and each body repeats its own letter, so there are four keys,
  // and a file's size tells which body it holds.
  for (int i = 0; i < 4; ++i) bodies.push_back(std::string(100'000 + i, static_cast<char>('a' + i)));
  std::atomic<int> created{0}, hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Threads t and t + 4 take the same body, so each key is uploaded twice, possibly at the
      // same time.
      const std::string& bytes = bodies[static_cast<std::size_t>(t % 4)];
      // The reader's place is local to the thread. Once it reaches the body's size, n is 0, which
      // tells the store that the body has ended.
      std::size_t at = 0;
      const ac::BodyReader body = [&](std::span<char> out) -> std::expected<std::size_t, http::Error> {
        const std::size_t n = std::min(out.size(), bytes.size() - at);
        std::copy_n(bytes.data() + at, n, out.data());
        at += n;
        return n;
      };
      const auto r = cache->store(key_of(bytes), body, bytes.size());
      // A store that ends in an error or any other outcome raises neither counter, so the sum
      // checked after the joins falls below 8.
      if (r.outcome == ac::Outcome::Created) ++created;
      if (r.outcome == ac::Outcome::CacheHit) ++hits;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      (void)cache->touch(key_of(bodies[0]));
      // The trim works on the shared state directly, so the caller holds its mutex; the touch
      // before it runs without this lock.
      std::lock_guard lock(cache->state()->mutex);
      (void)cache->trim_finals(*cache->state());
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created + hits, 8);
  // Dropping the 7 characters of "sha256:" leaves the digits, which are the file's name in the
  // cache.
  for (const auto& b : bodies) EXPECT_EQ(fs::file_size(cache->root() / key_of(b).substr(7)), b.size());
  // A lease that outlives its upload would show here, since every thread has been joined.
  EXPECT_TRUE(cache->state()->leases.empty());
}

TEST(StorageConcurrency, OneSaveAtATimeAcrossCommandTasks) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("save-conc-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fsv::FileSaveBroker broker;
  ASSERT_TRUE(broker.configure_journal(dir / "data").has_value());
  std::atomic<int> tokens{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The yield inside the path callback gives the other threads a chance to call in while this
      // save is still choosing its file.
      const auto r = fsv::begin_file_save("x.bin", 1, broker, [&](std::string_view) {
        std::this_thread::yield();
        return std::optional<fs::path>(dir / "x.bin");
      });
      // A result that holds an empty value counts as neither a token nor a refusal, so the sum of
      // 8 below also proves that no save ended that way.
      if (r && *r) ++tokens;
      if (!r) ++refused;
    });
  }
  // The shutdown comes once a save holds its token (or every save has ended), so that one
  // save at least is granted however the threads are scheduled; at most a minute.
  threads.emplace_back([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tokens.load() < 1 && tokens.load() + refused.load() < 8 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    broker.shutdown();
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(tokens + refused, 8);
  EXPECT_GE(tokens.load(), 1);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
