/*
 * Tests the ready or not-ready record kept for kits and effects, along the two routes that change
 * it: projections made through an asset store and publications sent straight to an outgoing queue.
 * The fixture reaches the history through its store, so an event published in a test changes what
 * the next projection reports, and the other way round. A projection returns just the entries
 * whose state differs from the record. A publication is sent just when it changes the state or the
 * error code. A refused event leaves the record as it was, so a later attempt can still send it.
 */
#include "asset_transition.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "asset_residency.hpp"
#include "outbound.hpp"

namespace at = tarvik_engine_host::asset_transition;
namespace ar = tarvik_engine_host::asset_residency;
using ar::AssetKind;
using tarvik_engine_host::payload::Payload;

namespace {
namespace TARVIK_UNITY_ID {

// An outgoing queue stand-in: keeps what it accepts, refuses when full.
struct FakeOutbound {
  // Tests lower this to 0 to refuse from the start, then raise it on the same object to let a
  // retry through.
  std::size_t capacity = 64;
  std::vector<Payload> events;
  // The history learns of a refusal only from the false returned here, and then it must not record
  // the state.
  bool publish(Payload event) {
    if (events.size() >= capacity) return false;
    events.push_back(std::move(event));
    return true;
  }
};

// Orders transitions by id, so a comparison does not depend on the order in which a projection
// returns them. The requires check selects kit_id when the type has one and effect_id otherwise,
// which lets one helper serve both transition types.
template <class T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end(), [](const T& a, const T& b) {
    if constexpr (requires { a.kit_id; }) return a.kit_id < b.kit_id;
    else return a.effect_id < b.effect_id;
  });
  return v;
}

// The message is fixed, so two reasons differ only by their code.
Payload reason(std::string code) {
  return Payload::object({{"code", Payload(code)}, {"message", Payload("failed")}});
}

TEST(DrumKitStateEvent, Shape) {
  // A reason passed along with a ready state is dropped: the expected payload has no reason key.
  EXPECT_EQ(at::drum_kit_state_event("kit", true, reason("ignored")),
            Payload::object({{"type", Payload("drum-kit-state")},
                             {"kitId", Payload("kit")},
                             {"state", Payload::object({{"status", Payload("ready")}})}}));
  // An error without a reason leaves the key out instead of carrying a null.
  EXPECT_EQ(at::drum_kit_state_event("kit", false, std::nullopt),
            Payload::object({{"type", Payload("drum-kit-state")},
                             {"kitId", Payload("kit")},
                             {"state", Payload::object({{"status", Payload("error")}})}}));
  EXPECT_EQ(*at::drum_kit_state_event("kit", false, reason("x")).get("reason"), reason("x"));
}

class KitStates : public ::testing::Test {
 protected:
  ar::AssetResidencyStore store = ar::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  // Returns a reference to the store's own history, so publications made through it and the
  // store's projections work on one record.
  at::KitStateHistory& history() { return *store.kit_state_history(); }
  void make_resident(const std::string& id) {
    // A failed ASSERT leaves only this helper, so the calling test would carry on with the asset
    // absent.
    ASSERT_TRUE(store.register_bytes(AssetKind::DrumSample, id, std::vector<std::uint8_t>{1, 2, 3}));
  }
  static at::KitAssetRequirements kit(std::string id, std::vector<std::string> samples) {
    at::KitAssetRequirements r{std::move(id), {}};
    for (auto& s : samples) r.assets.emplace_back(AssetKind::DrumSample, std::move(s));
    return r;
  }
};

TEST_F(KitStates, FirstProjectionReportsEveryNeededKit) {
  make_resident("kick");
  // The second argument names kits to treat as not ready whatever is resident: jazz has its only
  // sample loaded and is still reported false.
  const auto t = store.project_kit_states({kit("rock", {"kick"}), kit("jazz", {"kick"})}, {"jazz"});
  EXPECT_EQ(sorted(t), (std::vector<at::KitResidencyTransition>{{"jazz", false}, {"rock", true}}));
  // The same projection again reports nothing.
  EXPECT_TRUE(store.project_kit_states({kit("rock", {"kick"}), kit("jazz", {"kick"})}, {"jazz"}).empty());
}

TEST_F(KitStates, RequirementsOfOneKitAreMerged) {
  make_resident("kick");
  // Both entries name rock, so their samples are pooled. With kick resident and snare absent the
  // result is one not-ready transition, not one ready and one not ready.
  auto t = store.project_kit_states({kit("rock", {"kick"}), kit("rock", {"snare"})}, {});
  EXPECT_EQ(t, (std::vector<at::KitResidencyTransition>{{"rock", false}}));
  make_resident("snare");
  t = store.project_kit_states({kit("rock", {"kick"}), kit("rock", {"snare"})}, {});
  EXPECT_EQ(t, (std::vector<at::KitResidencyTransition>{{"rock", true}}));
}

TEST_F(KitStates, PublicationsAreSuppressedWhileTheStateHolds) {
  FakeOutbound out;
  EXPECT_TRUE(history().publish_error("rock", "sample-missing", reason("sample-missing"), out));
  // The repeat returns true although nothing is queued: true means there is nothing left to
  // deliver, not that an event was sent.
  EXPECT_TRUE(history().publish_error("rock", "sample-missing", reason("sample-missing"), out));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], at::drum_kit_state_event("rock", false, reason("sample-missing")));
  // The kit stays not ready, but a different code is news and is sent.
  EXPECT_TRUE(history().publish_error("rock", "decode-failed", reason("decode-failed"), out));
  EXPECT_EQ(out.events.size(), 2u);
  EXPECT_EQ(history().recorded_error("rock"), "decode-failed");

  EXPECT_TRUE(history().publish_ready("rock", out));
  EXPECT_TRUE(history().publish_ready("rock", out));
  EXPECT_EQ(out.events.size(), 3u);
  EXPECT_EQ(history().recorded_error("rock"), std::nullopt);
  // After ready, the earlier code is news again.
  EXPECT_TRUE(history().publish_error("rock", "decode-failed", reason("decode-failed"), out));
  EXPECT_EQ(out.events.size(), 4u);
}

TEST_F(KitStates, ProjectionAndPublicationShareTheRecord) {
  FakeOutbound out;
  make_resident("kick");
  ASSERT_EQ(store.project_kit_states({kit("rock", {"kick"})}, {}).size(), 1u);
  // The projection above already recorded rock as ready, so this succeeds without queuing an
  // event.
  EXPECT_TRUE(history().publish_ready("rock", out));
  EXPECT_TRUE(out.events.empty());

  // A failure the thread published is not reported again by a projection that also finds
  // the kit not ready.
  EXPECT_TRUE(history().publish_error("rock", "decode-failed", reason("decode-failed"), out));
  EXPECT_TRUE(store.project_kit_states({kit("rock", {"kick"})}, {"rock"}).empty());
  EXPECT_EQ(history().recorded_error("rock"), "decode-failed");

  // A released asset makes the next projection report the kit not ready.
  ASSERT_TRUE(history().publish_ready("rock", out));
  store.release(AssetKind::DrumSample, "kick");
  EXPECT_EQ(store.project_kit_states({kit("rock", {"kick"})}, {}),
            (std::vector<at::KitResidencyTransition>{{"rock", false}}));
}

TEST_F(KitStates, TransitionForgetsTheErrorCodeAndLeavingForgetsEverything) {
  FakeOutbound out;
  make_resident("kick");
  ASSERT_EQ(store.project_kit_states({kit("rock", {"kick"})}, {}).size(), 1u);
  ASSERT_TRUE(history().publish_error("rock", "decode-failed", reason("decode-failed"), out));
  // Asset released while recorded not ready with a code: no transition, code kept.
  store.release(AssetKind::DrumSample, "kick");
  EXPECT_TRUE(store.project_kit_states({kit("rock", {"kick"})}, {}).empty());
  EXPECT_EQ(history().recorded_error("rock"), "decode-failed");
  // Resident again: a transition to ready, and the code is forgotten.
  make_resident("kick");
  EXPECT_EQ(store.project_kit_states({kit("rock", {"kick"})}, {}),
            (std::vector<at::KitResidencyTransition>{{"rock", true}}));
  EXPECT_EQ(history().recorded_error("rock"), std::nullopt);

  ASSERT_TRUE(history().publish_error("rock", "decode-failed", reason("decode-failed"), out));
  // A kit missing from the projected list loses both its state and its code, and no transition is
  // returned for it.
  EXPECT_TRUE(store.project_kit_states({}, {}).empty());
  EXPECT_EQ(history().recorded("rock"), std::nullopt);
  EXPECT_EQ(history().recorded_error("rock"), std::nullopt);
  // Back in the program: reported afresh.
  EXPECT_EQ(store.project_kit_states({kit("rock", {"kick"})}, {}).size(), 1u);
}

TEST_F(KitStates, RefusedEventsAreNotRecorded) {
  FakeOutbound full{.capacity = 0};
  EXPECT_FALSE(history().publish_ready("rock", full));
  EXPECT_EQ(history().recorded("rock"), std::nullopt);
  EXPECT_FALSE(history().publish_error("rock", "x", reason("x"), full));
  EXPECT_EQ(history().recorded("rock"), std::nullopt);
  full.capacity = 1;
  // This goes through because the refusals left no record. Had the first attempt been recorded as
  // ready, this call would be suppressed and the queue would stay empty.
  EXPECT_TRUE(history().publish_ready("rock", full));
  EXPECT_EQ(full.events.size(), 1u);
  EXPECT_EQ(history().recorded("rock"), true);
}

// With the connection's real outgoing queue: a full queue refuses, and nothing is recorded.
TEST(KitStateHistoryOutbound, FullQueueRefusesAndRecordsNothing) {
  at::KitStateHistory history;
  tarvik_engine_host::outbound::Outbound queue(1);
  EXPECT_TRUE(history.publish_ready("rock", queue));
  EXPECT_FALSE(history.publish_ready("jazz", queue));
  EXPECT_EQ(history.recorded("jazz"), std::nullopt);
  // Taking the single queued event frees the queue's one place, so the retry for jazz is accepted.
  EXPECT_EQ(queue.take_blocking().size(), 1u);
  EXPECT_TRUE(history.publish_ready("jazz", queue));
  EXPECT_EQ(history.recorded("jazz"), true);
}

TEST(EffectStates, ProjectedLikeKitsWithoutCodes) {
  auto store = ar::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  // An effect that needs no assets is ready at its first projection.
  const at::EffectAssetRequirements plain{"eq", {}};
  const at::EffectAssetRequirements amp{"amp", {{AssetKind::NamModel, "model"}}};
  EXPECT_EQ(sorted(store.project_effect_states({plain, amp}, {})),
            (std::vector<at::EffectResidencyTransition>{{"amp", false}, {"eq", true}}));
  EXPECT_TRUE(store.project_effect_states({plain, amp}, {}).empty());
  ASSERT_TRUE(store.register_bytes(AssetKind::NamModel, "model", std::vector<std::uint8_t>{7}));
  // The model is resident by now, but naming amp in the second argument keeps it not ready. That
  // matches the record, so nothing is returned until the next call drops the name.
  EXPECT_TRUE(store.project_effect_states({plain, amp}, {"amp"}).empty());
  EXPECT_EQ(store.project_effect_states({plain, amp}, {}),
            (std::vector<at::EffectResidencyTransition>{{"amp", true}}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
