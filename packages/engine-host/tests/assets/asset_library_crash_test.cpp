// Saves and touches interrupted by SIGKILL at random moments: after every kill the
// library opens and each entry reads back whole, as the version before or after the
// interrupted write, never a mix and never lost once written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>

#include "asset_library.hpp"
#include "asset_library_record.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tarvik_engine_host::asset_library;
using tarvik_engine_host::asset_residency::AssetKind;

constexpr int kIds = 4;

std::string id_of(int k) { return "entry-" + std::to_string(k); }

// Version v of an entry: its length and every byte depend on v, so any pairing of one
// version's record with another's data shows.
std::vector<std::uint8_t> content(std::uint64_t v) {
  std::vector<std::uint8_t> bytes(1000 + (v * 7919) % 60000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(v * 31 + i * 7);
  return bytes;
}

// Writes one byte to `progress` after each completed save.
[[noreturn]] void writer_child(const fs::path& root, std::uint64_t first_version, unsigned seed,
                               int progress) {
  auto lib = AssetLibrary::open(root);
  if (!lib) ::_exit(2);
  std::minstd_rand rng(seed);
  for (std::uint64_t v = first_version;; ++v) {
    const std::string id = id_of(static_cast<int>(rng() % kIds));
    if (rng() % 4 == 0) {
      (void)(*lib)->touch(AssetKind::NamModel, id);
      continue;
    }
    if (!(*lib)->save(NewAsset{id, "v" + std::to_string(v), {{"source", id}}, AssetKind::NamModel},
                      content(v))) {
      ::_exit(3);
    }
    const char done = 1;
    (void)!::write(progress, &done, 1);
  }
}

TEST(AssetLibraryCrash, KilledWritesLeaveOldOrNewVersions) {
  tarvik_test::TempDir tmp;
  const fs::path root = tmp.path() / "library";
  std::mt19937 rng(20261217);
  std::map<std::string, std::uint64_t> seen;  // id -> newest version read back so far
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    const unsigned seed = rng();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      ::fcntl(progress[1], F_SETFL, O_NONBLOCK);
      writer_child(root, static_cast<std::uint64_t>(round) * 1'000'000 + 1, seed, progress[1]);
    }
    ::close(progress[1]);
    // Once the writer has finished its first save, let it run on for a random while.
    char first = 0;
    const bool started = ::read(progress[0], &first, 1) == 1;
    ::usleep(std::uniform_int_distribution<unsigned>(0, 15'000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

    auto lib = AssetLibrary::open(root);
    ASSERT_TRUE(lib.has_value()) << lib.error().message();
    for (int k = 0; k < kIds; ++k) {
      const std::string id = id_of(k);
      auto loaded = (*lib)->load(AssetKind::NamModel, id);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      if (!loaded->has_value()) {
        ASSERT_FALSE(seen.contains(id)) << id << " was lost in round " << round;
        continue;
      }
      const AssetMeta& meta = (*loaded)->meta;
      ASSERT_EQ(meta.name.front(), 'v');
      const std::uint64_t v = std::stoull(meta.name.substr(1));
      EXPECT_EQ(meta.id, id);
      EXPECT_EQ(meta.metadata, (MetaPairs{{"source", id}}));
      EXPECT_EQ(meta.size, (*loaded)->bytes.size());
      ASSERT_EQ((*loaded)->bytes, content(v)) << id << " torn in round " << round;
      EXPECT_GE(v, seen[id]) << id << " went back in round " << round;
      seen[id] = v;
    }
    auto listed = (*lib)->list(AssetKind::NamModel);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), seen.size());
    // No commit is left half done once the library is open again.
    for (const auto& entry : fs::directory_iterator((*lib)->kind_dir(AssetKind::NamModel))) {
      EXPECT_EQ(entry.path().filename().string().find(record::kCommitInfix), std::string::npos);
    }
  }
  EXPECT_FALSE(seen.empty());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
