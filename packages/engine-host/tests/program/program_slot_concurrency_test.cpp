// The slot publishing new programs on a builder thread while another thread polls and
// reads them block by block, as the audio thread does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "program_slot.hpp"
#include "support/alloc_probe.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::program_slot::adopt_polled;
using tarvik_engine_host::program_slot::BasicProgramSlot;

thread_local bool t_audio = false;
std::atomic<int> g_freed_on_audio{0};

// A program whose contents all derive from its id, so a torn or freed read shows.
struct Stamped {
  std::uint64_t id = 0;
  std::vector<std::uint64_t> data;
  Stamped() = default;
  explicit Stamped(std::uint64_t i) : id(i), data(64, i) {}
  Stamped(Stamped&&) noexcept = default;
  ~Stamped() {
    if (t_audio) {
      ++g_freed_on_audio;
    }
  }
};

TEST(ProgramSlotConcurrency, TheAudioSideSeesWholeProgramsInOrderAndNeverAllocatesOrFrees) {
  constexpr std::uint64_t kPrograms = 3000;
  BasicProgramSlot<Stamped> slot;
  std::atomic<bool> bad_program{false};
  tarvik_test::alloc_probe::Counts audio_counts;
  std::uint64_t polls_with_program = 0;

  std::thread audio([&] {
    t_audio = true;
    std::shared_ptr<const Stamped> held = slot.current().program;
    std::uint64_t last_seen = 0;
    std::uint64_t last_id = 0;
    tarvik_test::alloc_probe::Probe probe;
    while (last_id < kPrograms) {
      auto polled = slot.poll(last_seen);
      if (adopt_polled<Stamped>(polled, held, last_seen)) {
        ++polls_with_program;
        // Ids never go back; the same program may come twice (install between swap and
        // generation increase).
        if (held->id < last_id) {
          bad_program = true;
        }
        last_id = held->id;
      }
      std::uint64_t sum = 0;
      for (const std::uint64_t v : held->data) {
        sum += v;
      }
      if (sum != held->id * held->data.size()) {
        bad_program = true;
      }
    }
    audio_counts = probe.counts();
    // Dropping the last program here could free it; the slot still holds it.
    held.reset();
  });

  for (std::uint64_t id = 1; id <= kPrograms; ++id) {
    slot.install(Stamped(id));
  }
  audio.join();

  EXPECT_FALSE(bad_program.load());
  EXPECT_GT(polls_with_program, 0U);
  EXPECT_EQ(audio_counts, (tarvik_test::alloc_probe::Counts{0, 0}));
  EXPECT_EQ(g_freed_on_audio.load(), 0);
  EXPECT_EQ(slot.current().generation, kPrograms);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
