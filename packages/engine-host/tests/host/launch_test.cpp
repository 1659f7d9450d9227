/*
 * Turns lists of command-line flags into launch settings and checks the fields that come out, with
 * no process started. The parse helper puts a program name in front of the flags and hands them to
 * launch_from, which gives back either a Launch or a Refusal. The last test goes round that path
 * and asks paths_nest directly about pairs of directories. The tests share no state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace launch = tarvik_engine_host::launch;

std::expected<launch::Launch, launch::Refusal> parse(std::vector<std::string> args) {
  // The name goes in front because launch_from gets the vector laid out like argv; the tests then
  // list just the flags.
  args.insert(args.begin(), "tarvik-engine-host");
  return launch::launch_from(args);
}

TEST(Launch, NoArgumentsIsTheSteppedHost) {
  auto l = parse({});
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(l->audio || l->contract_test_preview || l->contract_test_recording || l->duplex);
  EXPECT_FALSE(l->audio_cache_dir || l->asset_library_dir || l->instrument_bank || l->device_uids);
}

TEST(Launch, FillsEveryFieldAndTheLastRepeatWins) {
  // A value is taken as it stands, even when it begins with dashes ("--weird.sf3") or is empty
  // (the input device). The cache directory is given twice, and "/tmp/cache" has to replace
  // "/tmp/a".
  auto l = parse({"--audio", "--instrument-bank", "--weird.sf3", "--instrument-bank-pinned", "--audio-cache-dir",
                  "/tmp/a", "--audio-cache-dir", "/tmp/cache", "--asset-library-dir", "/tmp/cache2",
                  "--input-device", "", "--output-device", "out:1", "--audio"});
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_TRUE(l->audio);
  EXPECT_TRUE(l->duplex);
  EXPECT_TRUE(l->instrument_bank_pinned);
  EXPECT_EQ(l->instrument_bank, std::filesystem::path("--weird.sf3"));
  EXPECT_EQ(l->audio_cache_dir, std::filesystem::path("/tmp/cache"));
  EXPECT_EQ(l->asset_library_dir, std::filesystem::path("/tmp/cache2"));
  // An empty uid still counts as given: the pair is present, with "" as its first half.
  ASSERT_TRUE(l->device_uids.has_value());
  EXPECT_EQ(l->device_uids->first, "");
  EXPECT_EQ(l->device_uids->second, "out:1");
}

TEST(Launch, DuplexFollowsTheAudioFlags) {
  EXPECT_TRUE(parse({"--audio"})->duplex);
  EXPECT_TRUE(parse({"--audio", "--duplex"})->duplex);
  EXPECT_FALSE(parse({"--audio", "--no-duplex"})->duplex);
  EXPECT_TRUE(parse({"--audio", "--tone"})->tone);
  EXPECT_TRUE(parse({"--contract-test-preview"})->contract_test_preview);
  EXPECT_TRUE(parse({"--contract-test-recording", "--audio-cache-dir", "/c"})->contract_test_recording);
}

TEST(Launch, PathsNestComponentByComponent) {
  EXPECT_TRUE(launch::paths_nest("/a/cache", "/a/cache"));
  EXPECT_TRUE(launch::paths_nest("/a/cache", "/a/cache/lib"));
  EXPECT_TRUE(launch::paths_nest("/a/cache/lib/", "/a/cache"));
  // Compared as plain text, "/a/cache" is a prefix of "/a/cache2"; compared by component, "cache"
  // and "cache2" differ, so the two are siblings.
  EXPECT_FALSE(launch::paths_nest("/a/cache", "/a/cache2"));
  EXPECT_FALSE(launch::paths_nest("/a/b", "/a/c"));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
