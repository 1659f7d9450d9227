// The real stepped engine host with an asset library folder that someone else writes to:
// a data file extended to 64 GiB, FIFOs at the names its next temporaries would have had
// under a predictable scheme, and a kind folder swapped for a link pointing outside. Each
// call is answered in the assets surface's error form or served, and a second connection
// is served throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "asset_library.hpp"
#include "asset_library_record.hpp"
#include "support/call_payload.hpp"
#include "support/host_process.hpp"
#include "support/link_server.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
namespace al = tarvik_engine_host::asset_library;
using namespace link_test;
using tarvik_engine_host::asset_residency::AssetKind;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::wire::WireFrameType;
using tarvik_engine_host::wire::WireStream;
using tarvik_test::call;

// One call and its reply (a peer's calls are answered in order; no events come first
// from the assets surface on a failed call).
WireFrame ask(FrameClient& client, std::uint64_t id, const char* method, Payload args) {
  client.send(WireFrame{id, call("assets", method, std::move(args)), WireStream::Engine, std::nullopt,
                        WireFrameType::Req});
  for (;;) {
    auto frame = client.receive();
    if (!frame) {
      ADD_FAILURE() << "no reply to assets." << method;
      return WireFrame{};
    }
    if (frame->frame_type == WireFrameType::Res || frame->frame_type == WireFrameType::Err) return *frame;
  }
}

Payload asset(const char* kind, const char* id) {
  return Payload::object({{"kind", kind}, {"id", id}, {"name", "N"}});
}

void expect_served(FrameClient& other, std::uint64_t id) {
  const WireFrame listed = ask(other, id, "list", Payload::array({"nam-model"}));
  EXPECT_EQ(listed.frame_type, WireFrameType::Res);
}

TEST(HostileLibraryHost, EveryCallIsAnsweredAndAnotherConnectionIsServed) {
  tarvik_test::TempDir dir;
  const fs::path root = dir.path() / "library";
  {
    auto lib = al::AssetLibrary::open(root);
    ASSERT_TRUE(lib.has_value());
    ASSERT_TRUE(
        (*lib)->save(al::NewAsset{"huge", "Huge", {}, AssetKind::NamModel}, std::vector<std::uint8_t>{1}));
  }
  // 64 GiB, none of it on disk.
  ASSERT_EQ(::truncate(al::record::entry_paths(root, AssetKind::NamModel, "huge").data.c_str(), 64LL << 30),
            0);

  tarvik_test::HostProcess host({"--asset-library-dir", root.string()});
  FrameClient a(host.port());
  FrameClient b(host.port());
  expect_served(b, 1);

  // The huge data file: refused before anything is allocated.
  const WireFrame huge = ask(a, 2, "load", Payload::array({"nam-model", "huge"}));
  EXPECT_EQ(huge.frame_type, WireFrameType::Err);
  EXPECT_EQ(huge.payload, Payload::object({{"message", "assets.load failed: File too large (os error 27)"}}));
  expect_served(b, 3);

  // FIFOs, each with a reader, at every name the host's next writes would take if
  // temporaries were named by process and write number alone: the save is served.
  const auto bank = al::record::entry_paths(root, AssetKind::Soundfont, "bank");
  std::vector<int> readers;
  for (std::uint64_t n = 0; n < 8; ++n) {
    for (const auto& [target, ext] : {std::pair{bank.data, "bin"}, std::pair{bank.record, "json"}}) {
      const std::string name =
          target.stem().string() + "." + ext + ".tmp-" + std::to_string(host.pid()) + "-" + std::to_string(n);
      const fs::path fifo = target.parent_path() / name;
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      readers.push_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
  }
  const WireFrame saved =
      ask(a, 4, "save",
          Payload::array({asset("soundfont", "bank"), Payload(tarvik_engine_host::payload::Bytes{1, 2})}));
  EXPECT_EQ(saved.frame_type, WireFrameType::Res);
  const WireFrame touched = ask(a, 5, "touch", Payload::array({"soundfont", "bank"}));
  EXPECT_EQ(touched.frame_type, WireFrameType::Res);
  const WireFrame loaded = ask(a, 50, "load", Payload::array({"soundfont", "bank"}));
  ASSERT_EQ(loaded.frame_type, WireFrameType::Res);
  EXPECT_EQ(*loaded.payload.get("data"), Payload(tarvik_engine_host::payload::Bytes{1, 2}));
  EXPECT_NE(loaded.payload.get("meta")->get("lastUsedAt"), nullptr);
  for (const int fd : readers) ::close(fd);
  expect_served(b, 6);

  // A kind folder swapped for a link to a folder outside the root: nothing is written
  // through it.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::rename(root / "cab-ir", dir.path() / "old-cab-ir");
  fs::create_directory_symlink(outside, root / "cab-ir");
  const WireFrame linked = ask(
      a, 7, "save", Payload::array({asset("cab-ir", "ir"), Payload(tarvik_engine_host::payload::Bytes{1})}));
  EXPECT_EQ(linked.frame_type, WireFrameType::Err);
  EXPECT_EQ(linked.payload,
            Payload::object({{"message", "assets.save failed: Not a directory (os error 20)"}}));
  EXPECT_TRUE(fs::is_empty(outside));
  expect_served(b, 8);
  expect_served(a, 9);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
