/*
 * Checks how the in-memory asset store holds bytes, counts them against a byte budget and refuses
 * input with a reason and a message. A holding belongs to a kind and its content, and ids are
 * names for it: further ids cost nothing, and the charge is credited when the last one is
 * released. Bytes arrive directly, through a cache directory that is read by content id, or with a
 * stated length for the budget arithmetic. Cabinet IRs are also decoded on registration and
 * charged for their samples.
 */
#include "asset_residency.hpp"

#include <gtest/gtest.h>

#include "source_encoded.hpp"
#include "support/media_files.hpp"

namespace ar = tarvik_engine_host::asset_residency;
namespace fs = std::filesystem;
using ar::AssetKind;
using ar::ResidencyReason;
using tarvik_engine_host::payload::Bytes;
using namespace tarvik_engine_host::media_test;

namespace {
namespace TARVIK_UNITY_ID {

constexpr std::uint64_t MiB = 1'048'576;

std::string content_id(const Bytes& bytes) {
  return "sha256:" + tarvik_engine_host::source_encoded::container_hash(bytes);
}

// Without a cache directory, registering by content id can only succeed for content the store
// already holds.
ar::AssetResidencyStore empty_store() { return ar::AssetResidencyStore::with_audio_cache_root(std::nullopt); }

TEST(AssetResidency, IdenticalBytesOfOneKindAreHeldOnce) {
  auto store = empty_store();
  const Bytes model(1000, 3);
  auto a = store.register_bytes(AssetKind::NamModel, "A", model);
  auto b = store.register_bytes(AssetKind::NamModel, "B", model);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (ar::RegistrationOutcome{content_id(model), 1000, ar::RegistrationStatus::Registered}));
  // The second id is new, so its status is Registered too, although no bytes were added.
  // AlreadyResident is kept for an id that is registered again.
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(store.held_count(), 1u);
  EXPECT_EQ(store.used(), 1000u);
  EXPECT_EQ(store.held(AssetKind::NamModel, "A"), store.held(AssetKind::NamModel, "B"));

  // The same bytes as another kind are held and charged again.
  ASSERT_TRUE(store.register_bytes(AssetKind::Soundfont, "A", model));
  EXPECT_EQ(store.held_count(), 2u);
  EXPECT_EQ(store.used(), 2000u);

  // The handle is taken before the releases, so that it can be read after the last id is gone.
  auto handle = store.held(AssetKind::NamModel, "A");
  store.release(AssetKind::NamModel, "A");
  EXPECT_FALSE(store.contains(AssetKind::NamModel, "A"));
  EXPECT_TRUE(store.contains(AssetKind::NamModel, "B"));
  // "B" still names the model, so releasing "A" credits nothing: 1000 for the model plus 1000 for
  // the soundfont.
  EXPECT_EQ(store.used(), 2000u);
  store.release(AssetKind::NamModel, "B");
  EXPECT_EQ(store.used(), 1000u);
  // A reader's handle outlives the registration; the budget was credited regardless.
  EXPECT_EQ(*handle->bytes, model);
  EXPECT_FALSE(handle->cab_pcm);

  // Releasing an id that was never registered changes neither the budget nor the count.
  store.release(AssetKind::DrumSample, "never");
  EXPECT_EQ(store.used(), 1000u);
  EXPECT_EQ(store.held_count(), 1u);
}

TEST(AssetResidency, ReRegisteringAnIdKeepsTheFirstBytes) {
  auto store = empty_store();
  const Bytes first(10, 1), second(20, 2);
  ASSERT_TRUE(store.register_bytes(AssetKind::DrumSample, "A", first));
  auto again = store.register_bytes(AssetKind::DrumSample, "A", second);
  ASSERT_TRUE(again);
  // The outcome describes what is held, 10 bytes of the first content, and not the 20 bytes just
  // passed in. New bytes under an id need a release first.
  EXPECT_EQ(*again, (ar::RegistrationOutcome{content_id(first), 10, ar::RegistrationStatus::AlreadyResident}));
  store.release(AssetKind::DrumSample, "A");
  auto fresh = store.register_bytes(AssetKind::DrumSample, "A", second);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->content_id, content_id(second));
  EXPECT_EQ(store.used(), 20u);
}

TEST(AssetResidency, InputLimitAndBudget) {
  auto store = empty_store();
  // 33,554,432 is 32 times 1,048,576. The limit is inclusive: this size is accepted, and one byte
  // more is refused.
  Bytes limit(33'554'432, 0);
  EXPECT_TRUE(store.register_bytes(AssetKind::NamModel, "at-limit", limit));
  limit.push_back(0);
  auto over = store.register_bytes(AssetKind::NamModel, "over", limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (ar::ResidencyRefusal{"over", "Asset exceeds the 32 MiB encoded-input limit",
                                                AssetKind::NamModel, ResidencyReason::AssetTooLarge}));
  // Frees the 32 MiB, so that the sums below start from zero.
  store.release(AssetKind::NamModel, "at-limit");
  ASSERT_EQ(store.used(), 0u);

  // The budget arithmetic with stated lengths (the charge of a non-IR asset is its length).
  auto tiny = std::make_shared<const std::vector<std::uint8_t>>(1, 0);
  // The stated length is charged, so one real byte can stand for 250 MiB without allocating them.
  // Each call uses a different content id, because equal content would be shared and not charged
  // again.
  ASSERT_TRUE(store.install_bytes(AssetKind::NamModel, "big", "sha256:" + std::string(64, '1'), tiny, 250 * MiB));
  // 250 + 10 = 260 MiB is more than 256. The refusal must leave the total and the ids as they
  // were.
  auto refused = store.install_bytes(AssetKind::NamModel, "ten", "sha256:" + std::string(64, '2'), tiny, 10 * MiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, ResidencyReason::ResidencyBudgetExceeded);
  EXPECT_EQ(refused.error().message(), "Asset would exceed the 256 MiB residency budget");
  EXPECT_EQ(store.used(), 250 * MiB);
  EXPECT_FALSE(store.contains(AssetKind::NamModel, "ten"));
  // Exactly filling the budget is accepted.
  EXPECT_TRUE(store.install_bytes(AssetKind::NamModel, "six", "sha256:" + std::string(64, '3'), tiny, 6 * MiB));
  // 250 + 6 = 256 MiB, which only works out if the refused 10 MiB left no charge behind.
  EXPECT_EQ(store.used(), store.budget());
}

// Generates the audio files once for the whole suite, as the tests only read them. The sox program
// has to be installed.
class CabinetIrs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    run(dir_->path(), "sox -n -r 48000 -c 2 -b 16 ir.wav synth 48000s whitenoise fade 0 1 1 gain -6");
    // One byte per sample keeps this file near 8 MiB, below the limit for encoded input. At four
    // bytes per sample it grows to 33,554,436 bytes, 4 more than 32 MiB, so only the decoded size
    // can be the problem.
    run(dir_->path(), "sox -n -r 48000 -c 1 -e unsigned-integer -b 8 huge.wav synth 8388609s sine 100");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* CabinetIrs::dir_ = nullptr;

TEST_F(CabinetIrs, DecodedOnceAndChargedForTheirSamples) {
  auto store = empty_store();
  const Bytes ir = read_file(dir_->path() / "ir.wav");
  ASSERT_TRUE(store.register_bytes(AssetKind::CabIr, "cab", ir));
  // The encoded file and the decoded samples both count: 4 bytes times 48,000 frames times 2
  // channels adds 384,000 bytes.
  EXPECT_EQ(store.used(), ir.size() + 4 * 48'000 * 2);
  auto held = store.held(AssetKind::CabIr, "cab");
  ASSERT_TRUE(held && held->cab_pcm);
  EXPECT_EQ(held->cab_pcm->frames, 48'000u);
  EXPECT_EQ(held->cab_pcm->planes.size(), 2u);
  EXPECT_EQ(held->cab_pcm->sample_rate, 48'000.0);
  EXPECT_EQ(*held->bytes, ir);

  // The same IR under a second id shares the decoded PCM.
  ASSERT_TRUE(store.register_bytes(AssetKind::CabIr, "cab2", ir));
  EXPECT_EQ(store.held(AssetKind::CabIr, "cab2"), held);
  EXPECT_EQ(store.used(), ir.size() + 4 * 48'000 * 2);

  auto huge = store.register_bytes(AssetKind::CabIr, "huge", read_file(dir_->path() / "huge.wav"));
  ASSERT_FALSE(huge);
  // The reason is the same as for oversized encoded input, and only the message tells the two
  // apart.
  EXPECT_EQ(huge.error().reason, ResidencyReason::AssetTooLarge);
  EXPECT_EQ(huge.error().message(), "Decoded audio exceeds the native PCM limit");

  auto junk = store.register_bytes(AssetKind::CabIr, "junk", Bytes(100, 9));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().reason, ResidencyReason::AssetDecodeFailed);
  // Only the start of the message is fixed, and the detail after it is left open.
  EXPECT_TRUE(junk.error().message().starts_with("Unable to probe encoded audio: "));
  // The same junk as a model is never parsed.
  EXPECT_TRUE(store.register_bytes(AssetKind::NamModel, "junk", Bytes(100, 9)));
}

TEST(AssetResidency, RegisterByContentId) {
  TempDir dir;
  const fs::path root = dir.path();
  const Bytes model(4096, 5);
  const std::string key = content_id(model);
  // The cache names its files by the bare digest, so the 7 characters of "sha256:" are cut off.
  write_file(root / key.substr(7), model);
  const Bytes other(64, 6);
  const std::string other_key = content_id(other);
  write_file(root / "target", other);
  // The target's bytes do match the key, so the entry can be refused only for being a link.
  fs::create_symlink(root / "target", root / other_key.substr(7));
  Bytes altered(64, 8);
  // The key is taken before the first byte changes, so the file name promises a digest that the
  // content no longer has.
  const std::string altered_key = content_id(altered);
  altered[0] = 0;
  write_file(root / altered_key.substr(7), altered);
  const std::string big_key(64, 'b');
  write_file(root / big_key, {});
  // Makes the file one byte too long without writing the data. Its content does not match the name
  // either, so the expected reason shows that the size is checked before the digest.
  fs::resize_file(root / big_key, 33'554'433);

  auto store = ar::AssetResidencyStore::with_audio_cache_root(root);
  auto r = store.register_by_content_id(AssetKind::NamModel, "m", key);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (ar::RegistrationOutcome{key, 4096, ar::RegistrationStatus::Registered}));
  EXPECT_EQ(*store.held(AssetKind::NamModel, "m")->bytes, model);

  struct Case {
    std::string key;
    ResidencyReason reason;
    std::string message;
  };
  // This turns the prefix into "SHA256" as well as raising the hex letters. Keys are matched
  // exactly and not folded to lower case.
  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {upper, ResidencyReason::ContentIdMismatch, "cache key must match sha256:[0-9a-f]{64}"},
      {"sha256:" + std::string(64, 'e'), ResidencyReason::AssetUnavailable,
       "audio cache entry is unavailable: No such file or directory (os error 2)"},
      {other_key, ResidencyReason::AssetReadFailed, "audio cache entry must be a regular non-symlink file"},
      {altered_key, ResidencyReason::ContentIdMismatch, "audio cache entry bytes do not match the cache key"},
      {"sha256:" + big_key, ResidencyReason::AssetTooLarge,
       "audio cache entry exceeds the 33554432-byte residency limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A different kind from the model registered above, so nothing already held can answer in
    // place of the cache.
    auto refused = store.register_by_content_id(AssetKind::Soundfont, "s", c.key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ar::ResidencyRefusal{"s", c.message, AssetKind::Soundfont, c.reason}));
  }
  // Still only the 4096 bytes of "m": none of the refusals left a charge.
  EXPECT_EQ(store.used(), 4096u);

  // Without a cache: a key already held for the kind still registers; others are refused.
  auto no_cache = empty_store();
  ASSERT_TRUE(no_cache.register_bytes(AssetKind::NamModel, "first", model));
  auto alias = no_cache.register_by_content_id(AssetKind::NamModel, "second", key);
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->status, ar::RegistrationStatus::Registered);
  EXPECT_EQ(no_cache.used(), 4096u);
  // The key is held, but as a model. For another kind the bytes would have to come from the cache,
  // and there is none.
  auto unavailable = no_cache.register_by_content_id(AssetKind::Soundfont, "x", key);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), (ar::ResidencyRefusal{"x", "Native audio cache is not configured",
                                                       AssetKind::Soundfont, ResidencyReason::AssetUnavailable}));
  auto malformed = no_cache.register_by_content_id(AssetKind::Soundfont, "x", upper);
  ASSERT_FALSE(malformed);
  // The form of the key is checked before the cache is looked for, otherwise the reason would be
  // AssetUnavailable as above.
  EXPECT_EQ(malformed.error().reason, ResidencyReason::ContentIdMismatch);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
