#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "asset_transition.hpp"

namespace at = tarvik_engine_host::asset_transition;
using tarvik_engine_host::payload::Payload;

namespace {
namespace TARVIK_UNITY_ID {

// An outgoing queue with its own mutex, taken inside the history's (the lock order).
struct LockedOutbound {
  std::mutex mutex;
  std::size_t sent = 0;
  bool publish(Payload) {
    std::lock_guard lock(mutex);
    ++sent;
    return true;
  }
};

// The preparation thread publishes while the connection thread projects: every
// operation sees a whole record.
TEST(KitStateHistoryConcurrency, PublishWhileProjecting) {
  at::KitStateHistory history;
  LockedOutbound out;
  at::AssetAliases aliases;
  std::vector<at::KitAssetRequirements> kits = {{"rock", {}}, {"jazz", {}}};
  std::thread preparer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (i % 2 == 0) {
        history.publish_ready("rock", out);
      } else {
        history.publish_error("rock", "code" + std::to_string(i % 5), Payload::object({}), out);
      }
    }
  });
  std::size_t transitions = 0;
  for (int i = 0; i < 2000; ++i) {
    transitions += history.project(kits, i % 3 == 0 ? std::vector<std::string>{"rock"} : std::vector<std::string>{},
                                   aliases)
                       .size();
  }
  preparer.join();
  EXPECT_GE(transitions, 2u);
  EXPECT_GE(out.sent, 1u);
  EXPECT_EQ(history.recorded("jazz"), true);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
