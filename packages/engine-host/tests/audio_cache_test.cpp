/*
 * Checks that canonical_cache_root returns an existing absolute directory with its links resolved,
 * and an error text naming the option for a relative or missing path.
 */
#include "audio_cache.hpp"

#include <gtest/gtest.h>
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
  // Error 2 is ENOENT, so both the wording and the number come from the system error.
  EXPECT_EQ(r.error(),
            "cannot canonicalize --audio-cache-dir: No such file or directory (os error 2)");
}

TEST(AudioCacheRoot, LinksAreResolved) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto r = ac::canonical_cache_root(dir.path() / "link" / ".");
  ASSERT_TRUE(r) << r.error();
  // The expected side is canonicalized too, because the temporary directory may itself lie behind
  // a link.
  EXPECT_EQ(*r, fs::canonical(dir.path() / "real"));
}
