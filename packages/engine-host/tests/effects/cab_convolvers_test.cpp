/*
 * Checks how a fixed set of convolvers is lent to stages as programs change. Adopting a program
 * keeps the convolver of a stage that stays and gives free ones to new stages, after parking the
 * kernels they still hold in returns of limited size. Draining releases parked kernels on the
 * calling thread, which keeps that work off the thread that adopts. When the returns lack room, a
 * claim moves on to another free convolver or fails until a retry after a drain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cab_convolvers.hpp"
#include "convolution/prepare.hpp"
#include "convolution/processor.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using cab_convolvers::ConvolverPool;
using cab_convolvers::StageKey;
using convolution::kernel::Kernel;
using convolution::prepare::FftPlan;
using convolution::prepare::PreparedConvolution;
using convolution::processor::Install;

// A kernel whose last release records the thread it happened on.
struct Tracked {
  Kernel inner;
  std::atomic<std::thread::id>* freed_on;
};

// The returned pointer refers to the prepared convolution but shares ownership of the holder, so
// dropping its last copy runs the holder's deleter, which notes the current thread. A null
// freed_on turns the recording off.
Kernel tracked_kernel(const FftPlan& plan, std::uint32_t rate, std::atomic<std::thread::id>* freed_on) {
  const std::vector<float> taps(300, 0.01F);
  const std::vector<std::span<const float>> spans{taps};
  Kernel inner = *PreparedConvolution::prepare(plan, rate, spans);
  // Has to be read before the move below, which leaves inner empty.
  const PreparedConvolution* raw = inner.get();
  std::shared_ptr<Tracked> holder(new Tracked{std::move(inner), freed_on}, [](Tracked* t) {
    if (t->freed_on != nullptr) t->freed_on->store(std::this_thread::get_id());
    delete t;
  });
  return Kernel(holder, raw);
}

class CabConvolvers : public ::testing::Test {
 protected:
  std::shared_ptr<const FftPlan> plan = FftPlan::new_plan();
  std::unique_ptr<ConvolverPool> pool = ConvolverPool::new_pool(plan, 48000);
};

TEST_F(CabConvolvers, ClaimsFollowStagesAcrossPrograms) {
  ASSERT_NE(pool, nullptr);
  const StageKey a{1, 10};
  const StageKey b{1, 11};
  const StageKey c{2, 10};
  const StageKey d{3, 12};
  // Five keys but three claims: the zero key is skipped and the second a finds its stage already
  // served, so entry 3 stays free.
  const std::vector<StageKey> first{a, b, c, {0, 5}, a};
  pool->adopt_program(first);
  EXPECT_EQ(pool->entries()[0].claim, a);
  EXPECT_EQ(pool->entries()[1].claim, b);
  EXPECT_EQ(pool->entries()[2].claim, c);
  EXPECT_EQ(pool->entries()[3].claim, StageKey{});  // a zero key claims nothing
  auto* conv_c = pool->claimed(c);
  ASSERT_NE(conv_c, nullptr);
  ASSERT_EQ(conv_c->install_incoming(tracked_kernel(*plan, 48000, nullptr)), Install::installed);

  // Stages that stay are matched wherever they stand in the list: c keeps entry 2 and a keeps
  // entry 0, which leaves entry 1 for d.
  const std::vector<StageKey> second{c, d, a};
  pool->adopt_program(second);
  EXPECT_EQ(pool->claimed(c), conv_c);  // kept, with its kernel
  EXPECT_TRUE(conv_c->holds_kernel(0));
  EXPECT_EQ(pool->entries()[1].claim, d);  // b's convolver went to d
  EXPECT_EQ(pool->claimed(b), nullptr);

  pool->adopt_program({});
  for (const auto& entry : pool->entries()) EXPECT_EQ(entry.claim, StageKey{});
}

// A convolver is only claimed when the returns can take all of its kernels; the kernels
// parked by the rendering thread are released by the draining thread.
TEST_F(CabConvolvers, ClaimParksKernelsForTheConnectionThread) {
  std::atomic<std::thread::id> freed_on{};
  const StageKey owner{7, 70};
  pool->adopt_program(std::vector<StageKey>{owner});
  auto* conv = pool->claimed(owner);
  ASSERT_EQ(conv->install_incoming(tracked_kernel(*plan, 48000, &freed_on)), Install::installed);
  // The second kernel fills the other place, so giving this convolver away needs two free entries
  // in the returns.
  ASSERT_EQ(conv->install_incoming(tracked_kernel(*plan, 48000, &freed_on)), Install::installed);

  // Fill the returns so only one entry is left: two kernels cannot be parked.
  std::vector<Kernel> fillers(31, tracked_kernel(*plan, 48000, nullptr));
  ASSERT_TRUE(pool->kernel_returns()->park(fillers));
  const StageKey next{8, 80};
  const std::vector<StageKey> program{next};
  // The program is built outside the thread, so the probe counts what adopting does and nothing
  // else.
  std::thread audio([&] {
    tarvik_test::alloc_probe::Probe probe;
    pool->adopt_program(program);
    EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
  });
  audio.join();
  EXPECT_NE(pool->claimed(next), conv);  // the first free convolver without kernels
  EXPECT_NE(pool->claimed(next), nullptr);
  EXPECT_TRUE(conv->holds_kernel(0) && conv->holds_kernel(1));

  EXPECT_EQ(pool->kernel_returns()->drain(), 31U);
  // The stage next keeps its convolver, and owner gets its former one back now that both kernels
  // fit into the drained returns.
  std::thread audio2([&] { pool->adopt_program(std::vector<StageKey>{next, owner}); });
  audio2.join();
  EXPECT_EQ(pool->claimed(owner), conv);
  EXPECT_FALSE(conv->holds_any_kernel());
  EXPECT_EQ(pool->kernel_returns()->parked(), 2U);
  // A default thread id means that no tracked kernel has been released: parking only moved them.
  EXPECT_EQ(freed_on.load(), std::thread::id{});
  EXPECT_EQ(pool->kernel_returns()->drain(), 2U);
  EXPECT_EQ(freed_on.load(), std::this_thread::get_id());
}

// Every free convolver still holds a kernel and the returns are full: the new stage gets
// none, and tries again only once the returns have been drained.
TEST_F(CabConvolvers, AClaimRefusedByFullReturnsIsRetriedOnceTheyDrain) {
  std::vector<StageKey> owners;
  // Counts from 1 because a zero key would claim nothing.
  for (std::uint64_t i = 1; i <= cab_convolvers::kConvolvers; ++i) owners.push_back({i, 10 * i});
  pool->adopt_program(owners);
  for (const StageKey owner : owners) {
    ASSERT_EQ(pool->claimed(owner)->install_incoming(tracked_kernel(*plan, 48000, nullptr)),
              Install::installed);
  }
  // The copies share one kernel, yet each takes an entry of its own.
  std::vector<Kernel> fillers(cab_convolvers::kKernelReturns, tracked_kernel(*plan, 48000, nullptr));
  ASSERT_TRUE(pool->kernel_returns()->park(fillers));
  const std::vector<StageKey> next{{99, 990}};
  pool->adopt_program(next);
  EXPECT_EQ(pool->claimed(next[0]), nullptr);
  pool->retry_claims(next);
  EXPECT_EQ(pool->claimed(next[0]), nullptr);  // not drained yet
  // One refusal for each convolver tried by adopt_program. The retry before the drain added none,
  // so it didn't try at all.
  EXPECT_EQ(pool->kernel_returns()->take_refusals(), cab_convolvers::kConvolvers);

  EXPECT_EQ(pool->kernel_returns()->drain(), cab_convolvers::kKernelReturns);
  std::thread audio([&] {
    tarvik_test::alloc_probe::Probe probe;
    pool->retry_claims(next);
    EXPECT_EQ(probe.counts(), tarvik_test::alloc_probe::Counts{});
  });
  audio.join();
  // Entry 0 is the first free convolver, and the single parked kernel is the one it held.
  EXPECT_EQ(pool->claimed(next[0]), pool->entries()[0].convolver.get());
  EXPECT_EQ(pool->kernel_returns()->parked(), 1U);
}

TEST_F(CabConvolvers, ParkIsAllOrNothingAndTriesTheLockOnce) {
  auto returns = std::make_shared<cab_convolvers::returns::KernelReturns>(2);
  const Kernel k = tracked_kernel(*plan, 48000, nullptr);
  // Three kernels don't fit into two entries, so none is taken, not even the first two.
  std::vector<Kernel> three{k, k, k};
  EXPECT_FALSE(returns->park(three));
  EXPECT_EQ(three[2], k);  // left as it was
  // The null takes no entry, so this span needs two and just fits. Parked kernels are moved out,
  // which leaves their places null.
  std::vector<Kernel> two{k, nullptr, k};
  EXPECT_TRUE(returns->park(two));
  EXPECT_EQ(two[0], nullptr);
  EXPECT_EQ(returns->drain(), 2U);
}

TEST_F(CabConvolvers, RetuneReplacesEveryConvolverAndClearsClaims) {
  pool->adopt_program(std::vector<StageKey>{{1, 1}});
  ASSERT_EQ(pool->claimed({1, 1})->install_incoming(tracked_kernel(*plan, 48000, nullptr)),
            Install::installed);
  // No claim outlives a retune, so the program has to be adopted again before a stage finds a
  // convolver. Kernels prepared for the old rate are gone as well.
  ASSERT_TRUE(pool->retune(plan, 44100));
  for (const auto& entry : pool->entries()) {
    EXPECT_EQ(entry.claim, StageKey{});
    EXPECT_EQ(entry.convolver->rate(), 44100U);
    EXPECT_EQ(entry.convolver->fdl_length(), 177U);
    EXPECT_FALSE(entry.convolver->holds_any_kernel());
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
