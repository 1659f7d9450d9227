// A reader on another thread (the drum-kit worker, the installer) keeps the document it
// was handed while the connection thread applies, reboots and corrupts the mirror.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "session_checksum.hpp"
#include "session_gate.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::session_gate::SessionGate;
namespace checksum = tarvik_engine_host::session_checksum;

Payload doc(double revision) {
  return Payload::object({{"revision", revision}, {"tempo", Payload::object({{"bpm", 120}})}});
}

TEST(SessionGateConcurrency, ReadersKeepTheirDocumentWhileTheMirrorChanges) {
  SessionGate gate;
  ASSERT_TRUE(gate.apply(doc(1)).has_value());
  std::shared_ptr<const Payload> handed = gate.mirror();
  // Taken before the thread starts, so the reader compares against the untouched document.
  const std::uint64_t expected = checksum::session_checksum(*handed).value();

  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  // The shared pointer is captured by value, giving the thread its own hold on the document. The
  // two atomics are captured by reference and have to outlive the join.
  std::thread reader([handed, expected, &stop, &mismatches] {
    // Relaxed order is enough because the flag only ends the loop; join orders everything after
    // it.
    while (!stop.load(std::memory_order_relaxed)) {
      if (checksum::session_checksum(*handed).value() != expected) mismatches.fetch_add(1);
    }
  });
  const Payload bump = Payload::object({{"kind", "offset-tempo-bpm"}, {"delta", 1}});
  // Starts at 2 because revision 1 is already applied. The reboots at 50, 100 and 150 put the gate
  // back to 1, so the next document is still newer.
  for (int i = 2; i < 200; ++i) {
    ASSERT_TRUE(gate.corrupt(bump).has_value());
    ASSERT_TRUE(gate.apply(doc(i)).has_value());
    if (i % 50 == 0) {
      ASSERT_TRUE(gate.reboot(Payload::object({{"fullState", doc(1)}})).has_value());
    }
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(*handed, doc(1));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
