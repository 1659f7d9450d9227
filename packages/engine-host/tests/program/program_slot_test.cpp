/*
 * Checks, mostly on one thread, when a slot hands a program over and when it frees one. Two tests
 * first confirm that the allocation probe and its watch count correctly, since a later test relies
 * on the probe to show that a poll touches no heap. The slot tests then install numbered programs,
 * poll with the last generation seen, and compare ids, generations and a global count of live
 * instances. That count is shared between tests, so the fixture zeroes it first and each slot is
 * built inside the test body, where its initial program is counted.
 */
#include "program_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::program_slot::adopt_polled;
using tarvik_engine_host::program_slot::BasicProgramSlot;
using tarvik_engine_host::program_slot::ProgramSlot;
using tarvik_test::alloc_probe::Probe;

std::atomic<int> g_alive{0};

// A program that counts live instances, so tests see exactly when one is freed.
struct Counted {
  int id = 0;
  Counted() { ++g_alive; }
  explicit Counted(int i) : id(i) { ++g_alive; }
  // Copies and moves count as new instances too. A temporary passed to install therefore adds one
  // and takes one away when it dies, leaving just the instances the slot or a poller still owns.
  Counted(const Counted& o) : id(o.id) { ++g_alive; }
  Counted(Counted&& o) noexcept : id(o.id) { ++g_alive; }
  ~Counted() { --g_alive; }
};

using Slot = BasicProgramSlot<Counted>;

class ProgramSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { g_alive = 0; }
};

TEST(AllocProbe, CountsThisThreadsAllocationsAndFrees) {
  Probe probe;
  auto* p = new int(1);
  // The pointer escapes into an opaque statement, so an optimising compiler cannot drop
  // the new and delete as a pair.
  asm volatile("" : : "r"(p) : "memory");
  delete p;
  EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{1, 1, sizeof(int)}));
}

// Each thread has its own flag, so setting it in the worker leaves it false on the test thread,
// and whatever that thread allocates to start the worker does not meet the condition.
thread_local bool t_inside_callback = false;
bool inside_callback() noexcept { return t_inside_callback; }

TEST(AllocProbe, AWatchCountsOtherThreadsOnlyWhileItsConditionHolds) {
  const tarvik_test::alloc_probe::Watch watch(&inside_callback);
  std::thread([] {
    auto* outside = new int(1);
    asm volatile("" : : "r"(outside) : "memory");
    delete outside;
    t_inside_callback = true;
    // A double rather than an int, so the byte total also shows which of the two allocations was
    // counted.
    auto* inside = new double(2.0);
    asm volatile("" : : "r"(inside) : "memory");
    delete inside;
    t_inside_callback = false;
  }).join();
  EXPECT_EQ(watch.counts(), (tarvik_test::alloc_probe::Counts{1, 1, sizeof(double)}));
}

TEST_F(ProgramSlotTest, NewSlotHoldsTheEmptyProgramAtGenerationZero) {
  ProgramSlot slot;
  const auto [generation, program] = slot.current();
  EXPECT_EQ(generation, 0U);
  ASSERT_TRUE(program);
  EXPECT_TRUE(program->instrument_lanes.empty());
  EXPECT_EQ(program->layout_ids, (std::array<std::uint64_t, 3>{0, 0, 0}));
  EXPECT_FALSE(slot.poll(0).program);
}

TEST_F(ProgramSlotTest, SeveralInstallsBeforeAPollDeliverOnlyTheNewest) {
  Slot slot;
  for (int id = 1; id <= 3; ++id) {
    slot.install(Counted(id));
  }
  auto polled = slot.poll(0);
  ASSERT_TRUE(polled.program);
  EXPECT_EQ(polled.program->id, 3);
  EXPECT_EQ(polled.generation, 3U);
  // Each install frees what the one before retired; only 2 waits now.
  EXPECT_EQ(slot.retired_count(), 1U);
  slot.install(Counted(4));  // frees 2; 3 is still held by the poller
  EXPECT_EQ(slot.retired_count(), 1U);
  // The two are 4, now current, and 3, which the retired list and `polled` share.
  EXPECT_EQ(g_alive.load(), 2);
}

TEST_F(ProgramSlotTest, OneInstallKeepsTheInitialProgramUntilASecondInstall) {
  Slot slot;
  EXPECT_EQ(g_alive.load(), 1);
  slot.install(Counted(1));
  EXPECT_EQ(slot.retired_count(), 1U);
  EXPECT_EQ(g_alive.load(), 2);
  slot.install(Counted(2));
  EXPECT_EQ(g_alive.load(), 2);  // the initial program is gone, 1 is retired
}

TEST_F(ProgramSlotTest, APollWhileTheBuilderHoldsCurrentTakesNothingAndTheNextPollTakesIt) {
  Slot slot;
  slot.install(Counted(1));
  {
    auto held = slot.hold_current_for_tests();
    // The generation is reported even though no program comes with it. A caller must not record it
    // as seen: polling again with 1 would return nothing, while polling again with 0 delivers the
    // program.
    const auto polled = slot.poll(0);
    EXPECT_EQ(polled.generation, 1U);
    EXPECT_FALSE(polled.program);
  }
  const auto polled = slot.poll(0);
  ASSERT_TRUE(polled.program);
  EXPECT_EQ(polled.program->id, 1);
}

TEST_F(ProgramSlotTest, TheProgramTheAudioSideDropsIsFreedByTheNextInstallNotByTheDrop) {
  Slot slot;
  std::shared_ptr<const Counted> held;
  std::uint64_t last_seen = 0;
  slot.install(Counted(1));
  auto first = slot.poll(last_seen);
  ASSERT_TRUE(adopt_polled<Counted>(first, held, last_seen));
  slot.install(Counted(2));
  // Two at this point: program 1, retired but also held by the reader, and program 2, which is
  // current.
  const int alive_before = g_alive.load();
  {
    Probe probe;
    auto second = slot.poll(last_seen);
    ASSERT_TRUE(adopt_polled<Counted>(second, held, last_seen));  // drops program 1
    EXPECT_EQ(probe.counts(), (tarvik_test::alloc_probe::Counts{0, 0}));
  }
  EXPECT_EQ(held->id, 2);
  EXPECT_EQ(last_seen, 2U);
  EXPECT_EQ(g_alive.load(), alive_before);  // program 1 is still allocated (retired)
  slot.install(Counted(3));
  EXPECT_EQ(g_alive.load(), alive_before);  // 1 freed, 3 added
  EXPECT_TRUE(slot.poll(last_seen).program);
}

TEST_F(ProgramSlotTest, PollingTheSeenGenerationReturnsNothing) {
  Slot slot;
  slot.install(Counted(1));
  const auto polled = slot.poll(1);
  EXPECT_EQ(polled.generation, 1U);
  EXPECT_FALSE(polled.program);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
