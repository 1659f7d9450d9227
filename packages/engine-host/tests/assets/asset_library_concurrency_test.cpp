// Several connection threads on one library at once: saves of one id, touches, removals,
// loads and lists, and the connection registry's broadcasts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "asset_library.hpp"
#include "asset_library_record.hpp"
#include "outbound.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tarvik_engine_host;
using namespace tarvik_engine_host::asset_library;
using asset_residency::AssetKind;

// Version v's bytes: length and every byte depend on v.
std::vector<std::uint8_t> content(std::uint64_t v) {
  std::vector<std::uint8_t> bytes(100 + (v * 131) % 4000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(v * 13 + i);
  return bytes;
}

std::uint64_t version_of(const AssetMeta& meta) { return std::stoull(meta.name.substr(1)); }

class AssetLibraryConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = AssetLibrary::open(tmp.path());
    ASSERT_TRUE(opened.has_value());
    lib = *opened;
  }

  bool save(std::uint64_t v) {
    return lib
        ->save(NewAsset{"shared", "v" + std::to_string(v), {{"gear", "g"}}, AssetKind::CabIr}, content(v))
        .has_value();
  }

  // The entry reads back as one whole version (or is absent).
  void expect_whole(const std::optional<LoadedAsset>& loaded) {
    if (!loaded) return;
    EXPECT_EQ(loaded->bytes, content(version_of(loaded->meta))) << loaded->meta.name;
    EXPECT_EQ(loaded->meta.size, loaded->bytes.size());
    EXPECT_EQ(loaded->meta.metadata, (MetaPairs{{"gear", "g"}}));
  }

  tarvik_test::TempDir tmp;
  std::shared_ptr<AssetLibrary> lib;
};

TEST_F(AssetLibraryConcurrency, SavesOfOneIdWithTouchesAndReadsNeverMixVersions) {
  constexpr std::uint64_t kPerWriter = 60;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  auto writer = [&](std::uint64_t first) {
    for (std::uint64_t v = first; v < first + kPerWriter; ++v) failures += save(v) ? 0 : 1;
  };
  std::thread a(writer, 1'000);
  std::thread b(writer, 2'000);
  std::thread toucher([&] {
    while (writing.load()) failures += lib->touch(AssetKind::CabIr, "shared").has_value() ? 0 : 1;
  });
  std::thread reader([&] {
    while (writing.load()) {
      auto loaded = lib->load(AssetKind::CabIr, "shared");
      ASSERT_TRUE(loaded.has_value());
      expect_whole(*loaded);
      auto listed = lib->list(AssetKind::CabIr);
      ASSERT_TRUE(listed.has_value());
      EXPECT_LE(listed->size(), 1u);
    }
  });
  a.join();
  b.join();
  writing = false;
  toucher.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);

  // The last committed save wins whole; no touch brought back an older record.
  auto loaded = lib->load(AssetKind::CabIr, "shared");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  expect_whole(*loaded);
  const std::uint64_t v = version_of((*loaded)->meta);
  EXPECT_TRUE(v == 1'000 + kPerWriter - 1 || v == 2'000 + kPerWriter - 1) << v;
}

TEST_F(AssetLibraryConcurrency, RemovalsNeverLeaveARecordWithoutData) {
  // Each round races one removal against one save. Afterwards the entry is either whole
  // or gone: a record left without its data would count as present to ingest forever
  // while nothing could load it.
  const auto paths = record::entry_paths(lib->root(), AssetKind::CabIr, "shared");
  for (std::uint64_t round = 1; round <= 40; ++round) {
    std::atomic<bool> go{false};
    std::thread remover([&] {
      while (!go.load()) {
      }
      for (unsigned spin = round * 97 % 2000; spin > 0; --spin)
        std::atomic_signal_fence(std::memory_order_seq_cst);
      ASSERT_TRUE(lib->remove(AssetKind::CabIr, "shared").has_value());
    });
    go = true;
    ASSERT_TRUE(save(round));
    remover.join();
    EXPECT_EQ(record::is_regular_file(paths.record), record::is_regular_file(paths.data)) << round;
    auto loaded = lib->load(AssetKind::CabIr, "shared");
    ASSERT_TRUE(loaded.has_value());
    expect_whole(*loaded);
  }
}

TEST_F(AssetLibraryConcurrency, BroadcastsWhileConnectionsComeAndGo) {
  constexpr int kQueues = 4;
  std::vector<std::shared_ptr<outbound::Outbound>> queues;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kQueues; ++i) {
    queues.push_back(std::make_shared<outbound::Outbound>(1024));
    ids.push_back(lib->register_connection(queues.back()));
  }
  std::atomic<bool> running{true};
  std::vector<std::thread> writers;
  std::atomic<std::size_t> received{0};
  for (int i = 0; i < kQueues; ++i) {
    writers.emplace_back([&, i] {
      for (;;) {
        auto batch = queues[i]->take_blocking();
        if (batch.empty()) return;
        received += batch.size();
      }
    });
  }
  std::thread churn([&] {
    while (running.load()) {
      auto transient = std::make_shared<outbound::Outbound>(8);
      const std::uint64_t id = lib->register_connection(transient);
      if (id % 2 == 0) lib->unregister(id);  // else the queue simply goes away
    }
  });
  std::vector<std::thread> broadcasters;
  for (int i = 0; i < 2; ++i) {
    broadcasters.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) lib->broadcast_except(ids[i], AssetKind::Soundfont);
    });
  }
  for (auto& t : broadcasters) t.join();
  running = false;
  churn.join();
  for (auto& q : queues) q->close();
  for (auto& t : writers) t.join();
  // Each broadcast reaches the three registered queues other than its sender's.
  EXPECT_EQ(received.load(), 2u * 200u * (kQueues - 1));
  lib->broadcast_except(0, AssetKind::Soundfont);
  EXPECT_EQ(lib->registered_count(), static_cast<std::size_t>(kQueues));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
