/*
 * Checks how a cache directory path is made canonical and how a single cache entry is opened,
 * verified and handed on. An entry is a file named by the bare SHA-256 hex digest of its content,
 * and a caller asks for it with "sha256:" in front. Each test builds its own temporary directory,
 * so no test relies on another. A genuine entry is written under a passing name, hashed and then
 * renamed, because its final name is known only once the content exists.
 */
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
  // The expected path is canonicalized too, since the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(*r, fs::canonical(dir.path() / "real"));
}

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::media_test::sha256sum;
using tarvik_engine_host::media_test::write_file;

TEST(AudioCacheEntry, SizeLimitIsInclusiveAndTheWholeEntryIsHandedOn) {
  TempDir dir;
  write_file(dir.path() / "tmp", std::vector<std::uint8_t>(1000, 7));
  const std::string digest = sha256sum(dir.path() / "tmp");
  fs::rename(dir.path() / "tmp", dir.path() / digest);

  auto at = ac::verify_opened(dir.path(), "sha256:" + digest, 1000);
  ASSERT_TRUE(at) << at->digest;
  EXPECT_EQ(at->digest, digest);
  EXPECT_EQ(at->byte_length, 1000u);
  EXPECT_EQ(at->bytes, std::vector<std::uint8_t>(1000, 7));

  // The digest is still right here; 1000 bytes against a limit of 999 is refused on size alone.
  auto over = ac::verify_opened(dir.path(), "sha256:" + digest, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ac::CacheFailureKind::TooLarge);
}

// The shell may rewrite an entry in place after the host hashed it: what is handed on
// (and decoded or installed) is what was hashed, never a second read of the file.
TEST(AudioCacheEntry, TheBytesHandedOnAreTheBytesHashedWhateverTheFileBecomes) {
  TempDir dir;
  const std::vector<std::uint8_t> original(70'000, 3);
  write_file(dir.path() / "tmp", original);
  const std::string digest = sha256sum(dir.path() / "tmp");
  fs::rename(dir.path() / "tmp", dir.path() / digest);

  auto at = ac::verify_opened(dir.path(), "sha256:" + digest, ac::source_read_limit);
  ASSERT_TRUE(at);
  {
    // The same file (same inode), rewritten and grown after the check.
    std::fstream out(dir.path() / digest, std::ios::binary | std::ios::in | std::ios::out);
    // Longer than the original 70,000 bytes, so a later read of either the content or the size
    // would show up below. Opening with in and out does not truncate, and the inner scope closes
    // the stream so the write has reached the file before the checks.
    const std::string other(80'000, 'X');
    out.write(other.data(), static_cast<std::streamsize>(other.size()));
  }
  EXPECT_EQ(at->byte_length, original.size());
  EXPECT_EQ(at->bytes, original);
}

TEST(AudioCacheEntry, SpecialFilesAreNotEntries) {
  TempDir dir;
  // Sixty-four times 'f' is valid lower-case hex, so the key passes the format check and the
  // refusal must come from the file type. A plain blocking open of a FIFO for reading waits for a
  // writer, and this one has none.
  const std::string fifo(64, 'f');
  ASSERT_EQ(::mkfifo((dir.path() / fifo).c_str(), 0600), 0);
  auto r = ac::verify_opened(dir.path(), "sha256:" + fifo, ac::residency_read_limit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ac::CacheFailureKind::NotRegularFile);
  EXPECT_EQ(r.error().message(), "audio cache entry must be a regular non-symlink file");

  // In turn: one digit short, upper-case hex, another algorithm prefix, and a letter beyond 'f'.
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
