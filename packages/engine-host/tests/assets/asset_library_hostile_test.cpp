// The asset library under a folder that someone else can write to: files far larger than
// any entry, FIFOs and links planted where the library will write, a kind folder turned
// into a link, and a second host sharing the library while a write is half done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "asset_library.hpp"
#include "asset_library_record.hpp"
#include "support/temp_dir.hpp"
#include "websocket.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tarvik_engine_host::asset_library;
using tarvik_engine_host::asset_residency::AssetKind;
using tarvik_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Extends the file to `size` bytes without writing them (a sparse file).
void extend(const fs::path& path, std::uint64_t size) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class AssetLibraryHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = AssetLibrary::open(tmp.path() / "library");
    ASSERT_TRUE(opened.has_value());
    lib = *opened;
  }

  void save(const std::string& id, std::string_view data, AssetKind kind = AssetKind::NamModel) {
    auto saved = lib->save(NewAsset{id, "Name " + id, {}, kind}, bytes_of(data));
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  TempDir tmp;
  std::shared_ptr<AssetLibrary> lib;
};

TEST(AssetLibraryBounds, DataBoundIsTheEngineHostMessageLimit) {
  EXPECT_EQ(kMaxDataBytes, tarvik_platform::websocket::engine_host_settings().max_message_size);
}

TEST_F(AssetLibraryHostile, AHugeDataFileIsRefusedBeforeAnythingIsAllocated) {
  save("huge", "x");
  save("fine", "ok");
  // 64 GiB, none of it on disk: reading it whole would ask for 64 GiB of memory.
  extend(record::entry_paths(lib->root(), AssetKind::NamModel, "huge").data, 64ULL << 30);
  auto loaded = lib->load(AssetKind::NamModel, "huge");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "File too large (os error 27)");
  // One byte past the bound is refused as well.
  const fs::path data = record::entry_paths(lib->root(), AssetKind::NamModel, "huge").data;
  extend(data, kMaxDataBytes + 1);
  EXPECT_FALSE(lib->load(AssetKind::NamModel, "huge").has_value());
  // The list reads no data, and other entries load as before.
  auto listed = lib->list(AssetKind::NamModel);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  auto fine = lib->load(AssetKind::NamModel, "fine");
  ASSERT_TRUE(fine.has_value() && fine->has_value());
  EXPECT_EQ((*fine)->bytes, bytes_of("ok"));
}

TEST_F(AssetLibraryHostile, RecordsOverTheBoundCountAsAbsentAndAreNeverWritten) {
  save("a", "a");
  save("b", "b");
  // A record grown far past any real one: sparse, and one that is valid JSON.
  extend(record::entry_paths(lib->root(), AssetKind::NamModel, "a").record, 64ULL << 30);
  const auto b = record::entry_paths(lib->root(), AssetKind::NamModel, "b");
  write_file(b.record, R"({"id":"b","kind":"nam-model","name":")" + std::string(kMaxRecordBytes, 'n') +
                           R"(","size":1,"cachedAt":1})");
  auto listed = lib->list(AssetKind::NamModel);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  for (const char* id : {"a", "b"}) {
    auto loaded = lib->load(AssetKind::NamModel, id);
    ASSERT_TRUE(loaded.has_value()) << id;
    EXPECT_FALSE(loaded->has_value()) << id;
    auto touched = lib->touch(AssetKind::NamModel, id);
    ASSERT_TRUE(touched.has_value()) << id;
    EXPECT_FALSE(*touched) << id;
  }
  // A save whose record could not be read back is refused before anything is written.
  const fs::path dir = lib->kind_dir(AssetKind::NamModel);
  const std::size_t before = files_in(dir);
  auto refused =
      lib->save(NewAsset{"long", std::string(kMaxRecordBytes, 'n'), {}, AssetKind::NamModel}, bytes_of("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "File too large (os error 27)");
  EXPECT_EQ(files_in(dir), before);
}

TEST_F(AssetLibraryHostile, FifosAtPredictableTemporaryNamesNeitherBlockNorBreakWrites) {
  // FIFOs at every name a write numbered by process and counter alone would take next,
  // each with a reader so that a writer opening one would not block but write into it.
  const auto paths = record::entry_paths(lib->root(), AssetKind::NamModel, "entry");
  std::vector<int> readers;
  for (std::uint64_t n = 0; n < 4; ++n) {
    for (const auto& [target, ext] : {std::pair{paths.data, "bin"}, std::pair{paths.record, "json"}}) {
      const fs::path fifo = record::sibling_temp(target, n, ext);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      readers.push_back(fd);
    }
  }
  save("entry", "bytes");
  auto touched = lib->touch(AssetKind::NamModel, "entry");
  ASSERT_TRUE(touched.has_value()) << touched.error().message();
  EXPECT_TRUE(*touched);
  auto loaded = lib->load(AssetKind::NamModel, "entry");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->bytes, bytes_of("bytes"));
  EXPECT_TRUE((*loaded)->meta.last_used_at.has_value());
  // Nothing was written into the FIFOs.
  for (const int fd : readers) {
    char c = 0;
    EXPECT_LE(::read(fd, &c, 1), 0);
    ::close(fd);
  }
}

TEST_F(AssetLibraryHostile, AKindFolderTurnedIntoALinkIsNeverFollowed) {
  save("inside", "in", AssetKind::CabIr);
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  const fs::path kind = lib->kind_dir(AssetKind::CabIr);
  fs::rename(kind, tmp.path() / "moved");
  fs::create_directory_symlink(tmp.path() / "moved", kind);
  // Every operation on the kind fails with the system's error and writes nothing.
  auto saved = lib->save(NewAsset{"x", "x", {}, AssetKind::CabIr}, bytes_of("x"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Not a directory (os error 20)");
  EXPECT_FALSE(lib->list(AssetKind::CabIr).has_value());
  EXPECT_FALSE(lib->load(AssetKind::CabIr, "inside").has_value());
  EXPECT_FALSE(lib->touch(AssetKind::CabIr, "inside").has_value());
  EXPECT_FALSE(lib->remove(AssetKind::CabIr, "inside").has_value());
  EXPECT_FALSE(lib->ingest(NewAssetIngest{"y", {}, AssetKind::CabIr}, bytes_of("y")).has_value());
  EXPECT_EQ(files_in(tmp.path() / "moved"), 2u);
  // A link pointing outside the root is not followed either.
  fs::remove(kind);
  fs::create_directory_symlink(outside, kind);
  EXPECT_FALSE(lib->save(NewAsset{"x", "x", {}, AssetKind::CabIr}, bytes_of("x")).has_value());
  EXPECT_EQ(files_in(outside), 0u);
  // The other kinds are untouched, and a library opened on such a root is refused.
  save("model", "m");
  auto reopened = AssetLibrary::open(lib->root());
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(files_in(outside), 0u);
}

TEST_F(AssetLibraryHostile, OpenLeavesAnotherRunningHostsHalfDoneCommitAlone) {
  save("entry", "old");
  const auto paths = record::entry_paths(lib->root(), AssetKind::NamModel, "entry");
  auto old = lib->load(AssetKind::NamModel, "entry");
  ASSERT_TRUE(old.has_value() && old->has_value());
  AssetMeta next = (*old)->meta;
  next.name = "new";
  next.size = 3;
  // A writer in another process, between its commit marker and its data rename, holds the
  // lock on its marker as every writer does until its commit is over.
  const fs::path marker = record::commit_marker(paths.record, "4242-7-00000000000000aa");
  const fs::path data_temp = record::sibling_temp(paths.data, "4242-7-00000000000000aa", "bin");
  write_file(marker, record::encode(next));
  write_file(data_temp, "new");
  const int held = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto second = AssetLibrary::open(lib->root());
  ASSERT_TRUE(second.has_value());
  // The running writer's files are as it left them, and the entry is still the old one.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(data_temp));
  EXPECT_EQ(slurp(paths.data), "old");
  auto still = (*second)->load(AssetKind::NamModel, "entry");
  ASSERT_TRUE(still.has_value() && still->has_value());
  EXPECT_EQ((*still)->meta, (*old)->meta);

  // Once that writer is gone (its lock with it), the next open finishes its commit.
  ::close(held);
  auto third = AssetLibrary::open(lib->root());
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(fs::exists(marker));
  auto finished = (*third)->load(AssetKind::NamModel, "entry");
  ASSERT_TRUE(finished.has_value() && finished->has_value());
  EXPECT_EQ((*finished)->meta, next);
  EXPECT_EQ((*finished)->bytes, bytes_of("new"));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
