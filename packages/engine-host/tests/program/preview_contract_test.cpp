/*
 * Drives a preview contract through a fake bank whose state each test sets up and reads back
 * directly. Voices are queued in the bank, an advance or an explicit end makes them finish, and
 * the returned events are compared with the ends the bank logged. The contract keeps a running
 * count of reported ends, so the results depend on the order of calls within a test. The last test
 * checks the helper functions for frame counts, ids and events on their own.
 */
#include "preview_contract.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_aux_side.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace pc = tarvik_engine_host::preview_contract;
using tarvik_engine_host::payload::Payload;
using tarvik_test::FakeBank;
using tarvik_test::FakeSide;

// Reduces events to their ids for comparison and checks each type on the way. The fields are
// dereferenced without a check, so an event must carry both.
std::vector<std::string> ids(const std::vector<Payload>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    EXPECT_EQ(*e.get("type"), Payload("aux-preview-ended"));
    out.push_back(*e.get("id")->as_string());
  }
  return out;
}

TEST(PreviewContract, FiveEndsInOneAdvanceYieldTheFourNewestInOrder) {
  FakeBank bank;
  pc::PreviewContract contract(std::make_unique<FakeSide>(bank));
  bank.pending = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}};
  EXPECT_EQ(contract.active_aux(), (std::vector<std::string>{"aux-1", "aux-2", "aux-3", "aux-4", "aux-5"}));
  EXPECT_EQ(ids(contract.advance(true, 0.001)),  // 44 frames: 1-4 end
            (std::vector<std::string>{"aux-1", "aux-2", "aux-3", "aux-4"}));
  EXPECT_EQ(bank.played, 44u);
  EXPECT_EQ(contract.active_aux(), (std::vector<std::string>{"aux-5"}));

  // Voice 5 is still sounding here, so it and the four new voices make five ends. The count moves
  // from 4 to 9, although aux-5 is left out of the report.
  bank.pending = {{6, 1}, {7, 2}, {8, 3}, {9, 4}};
  EXPECT_EQ(ids(contract.advance(false, 1.0)),  // 5 ends: only the 4 newest, oldest first
            (std::vector<std::string>{"aux-6", "aux-7", "aux-8", "aux-9"}));
  EXPECT_EQ(bank.played, 44u);  // paused: not counted
  EXPECT_EQ(contract.last_reported_end_count(), 9u);
  EXPECT_TRUE(contract.advance(true, 1.0).empty());  // nothing new
}

TEST(PreviewContract, EndsOverwrittenInTheLogAreSkipped) {
  FakeBank bank;
  pc::PreviewContract contract(std::make_unique<FakeSide>(bank));
  // Ten ends in one go: the log of 8 keeps 3..10; the four newest are all there.
  for (std::uint32_t n = 1; n <= 10; ++n) bank.pending.push_back({n, n});
  EXPECT_EQ(ids(contract.advance(true, 1.0)),
            (std::vector<std::string>{"aux-7", "aux-8", "aux-9", "aux-10"}));
  // A stale entry (its count differs from the one expected) is skipped.
  bank.pending = {{20, 1}};
  // Called for its side effect: it drains voice 20 into the bank, so that clearing the voices
  // below really removes it and it cannot end by itself.
  contract.active_aux();
  // An entry holds the end count in its high 32 bits and the voice number in its low 32. Counts 3
  // and 11 share slot 3 of 8, so this looks like an entry left from a lap earlier.
  bank.log[11 % 8] = (std::uint64_t{3} << 32) | 99;
  bank.end_count = 11;
  bank.voices.clear();
  EXPECT_TRUE(contract.advance(true, 1.0).empty());
  // The count still moves past the skipped entry, so it is not looked at again.
  EXPECT_EQ(contract.last_reported_end_count(), 11u);
}

TEST(PreviewContract, ZeroNegativeAndNonFiniteSecondsRenderNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity renders nothing, unlike a huge finite value, which saturates. The bank is new for
  // each value, so the counters start from zero.
  for (double s : {0.0, -0.0, -1.0, inf, -inf, std::nan("")}) {
    FakeBank bank;
    pc::PreviewContract contract(std::make_unique<FakeSide>(bank));
    bank.pending = {{1, 1}};
    EXPECT_TRUE(contract.advance(true, s).empty()) << s;
    EXPECT_EQ(bank.rendered_frames, 0u) << s;
    EXPECT_EQ(bank.played, 0u) << s;
    EXPECT_EQ(bank.drains, 1) << s;  // every operation drains first
  }
}

TEST(PreviewContract, HugeAdvanceEndsWhenTheBankFallsSilent) {
  FakeBank bank;
  pc::PreviewContract contract(std::make_unique<FakeSide>(bank));
  bank.pending = {{7, 1000}};
  EXPECT_EQ(ids(contract.advance(true, 1e300)), (std::vector<std::string>{"aux-7"}));
  EXPECT_EQ(bank.rendered_frames, 1024u);  // two chunks, then nothing sounds
  EXPECT_EQ(bank.played, UINT64_MAX);      // saturated frame count
}

TEST(PreviewContract, EndAuxAcceptsOnlyWellFormedIds) {
  FakeBank bank;
  pc::PreviewContract contract(std::make_unique<FakeSide>(bank));
  bank.pending = {{3, 100}, {4, 100}};
  // The number must fit 32 bits: 4294967296 is one too many. The prefix is case sensitive and a
  // trailing space is refused.
  for (const char* bad : {"aux-x", "aux-", "aux-+", "aux--3", "aux-3 ", "AUX-3", "aux-4294967296", "3"}) {
    EXPECT_TRUE(contract.end_aux(bad).empty()) << bad;
  }
  EXPECT_EQ(contract.active_aux().size(), 2u);
  EXPECT_TRUE(contract.end_aux("aux-9").empty());  // no such voice
  // One plus sign and leading zeros are accepted, but the event carries the plain form of the id.
  EXPECT_EQ(ids(contract.end_aux("aux-+3")), (std::vector<std::string>{"aux-3"}));
  EXPECT_EQ(ids(contract.end_aux("aux-0004")), (std::vector<std::string>{"aux-4"}));
  EXPECT_TRUE(contract.active_aux().empty());
}

TEST(PreviewContract, StartsFromTheShareEndCount) {
  FakeBank bank;
  bank.end_count = 41;
  bank.log[41 % 8] = (std::uint64_t{41} << 32) | 9;
  // Must run before the contract is built, because the contract takes its starting count from the
  // share.
  FakeSide(bank).publish_end_log();
  bank.channels = 0;  // taken as 1
  pc::PreviewContract contract(std::make_unique<FakeSide>(bank));
  EXPECT_EQ(contract.last_reported_end_count(), 41u);
  // Voice 9 is in the log as end 41, which counts as already reported, so it is not announced
  // again.
  EXPECT_TRUE(contract.end_aux("aux-9").empty());
}

TEST(PreviewContractText, FramesAndIds) {
  EXPECT_EQ(pc::frames_for(0.5 / 44100.0, 44100.0), 1u);  // half a frame rounds away
  EXPECT_EQ(pc::frames_for(1.0, 1.5), 1u);                // rates below 2 count as 1
  EXPECT_EQ(pc::frames_for(2.5, 0.0), 3u);
  EXPECT_EQ(pc::frames_for(1.0, std::nan("")), 1u);
  EXPECT_EQ(pc::frames_for(1e300, 48000.0), UINT64_MAX);
  EXPECT_EQ(pc::parse_aux_id("aux-4294967295"), 4294967295u);
  EXPECT_EQ(pc::parse_aux_id("aux-0"), 0u);
  // A number too long for 32 bits gives no id; it is neither wrapped nor clamped.
  EXPECT_EQ(pc::parse_aux_id("aux-99999999999999999999999"), std::nullopt);
  EXPECT_EQ(pc::aux_ended_event(12), Payload::object({{"type", "aux-preview-ended"}, {"id", "aux-12"}}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
