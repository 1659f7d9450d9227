#include "audio_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/media_files.hpp"

namespace ac = tarvik_engine_host::audio_cache;
namespace fs = std::filesystem;
using tarvik_engine_host::media_test::TempDir;

TEST(AudioCacheRoot, RelativePathIsRefused) {
  auto r = ac::canonical_cache_root("cache/dir");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "--audio-cache-dir requires an absolute path");
}

TEST(AudioCacheRoot, MissingDirectoryIsRefusedWithSystemText) {
  TempDir dir;
  auto r = ac::canonical_cache_root(dir.path() / "absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "cannot canonicalize --audio-cache-dir: No such file or directory (os error 2)");
}

TEST(AudioCacheRoot, LinksAreResolved) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto r = ac::canonical_cache_root(dir.path() / "link" / ".");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fs::canonical(dir.path() / "real"));
}

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::media_test::sha256sum;
using tarvik_engine_host::media_test::write_file;

TEST(AudioCacheEntry, SizeLimitIsInclusiveAndEntryIsRewound) {
  TempDir dir;
  write_file(dir.path() / "tmp", std::vector<std::uint8_t>(1000, 7));
  const std::string digest = sha256sum(dir.path() / "tmp");
  fs::rename(dir.path() / "tmp", dir.path() / digest);

  auto at = ac::verify_opened(dir.path(), "sha256:" + digest, 1000);
  ASSERT_TRUE(at) << at->digest;
  EXPECT_EQ(at->digest, digest);
  EXPECT_EQ(at->byte_length, 1000u);
  std::vector<std::byte> first(4);
  ASSERT_EQ(at->file.read(first).value_or(0), 4u);
  EXPECT_EQ(first[0], std::byte{7});

  auto over = ac::verify_opened(dir.path(), "sha256:" + digest, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ac::CacheFailureKind::TooLarge);
}

TEST(AudioCacheEntry, SpecialFilesAreNotEntries) {
  TempDir dir;
  const std::string fifo(64, 'f');
  ASSERT_EQ(::mkfifo((dir.path() / fifo).c_str(), 0600), 0);
  auto r = ac::verify_opened(dir.path(), "sha256:" + fifo, ac::residency_read_limit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ac::CacheFailureKind::NotRegularFile);
  EXPECT_EQ(r.error().message(), "audio cache entry must be a regular non-symlink file");

  for (const std::string key : {"sha256:" + std::string(63, 'a'), "sha256:" + std::string(64, 'A'),
                                "sha512:" + std::string(64, 'a'), "sha256:" + std::string(64, 'g')}) {
    auto bad = ac::verify_opened(dir.path(), key, ac::residency_read_limit);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ac::CacheFailureKind::MalformedKey);
    EXPECT_EQ(bad.error().message(), "cache key must match sha256:[0-9a-f]{64}");
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
