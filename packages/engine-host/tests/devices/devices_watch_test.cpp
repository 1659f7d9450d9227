/*
 * Checks that device-change notifications lead to a devices-changed event only when the device
 * list really differs. A notification enters through the watch's sink, a debounce passes, the
 * devices are enumerated and the result is compared with the list held since the seed taken at
 * spawn. Scripted answers with timestamps, or the simulated platform, stand at one end and an
 * event collector at the other. Leaving a watch's scope stops it, which several tests rely on
 * before their final counts.
 */
#include "devices_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "diag.hpp"
#include "sim_control.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace dv = tarvik_engine_host::devices;
namespace dw = tarvik_engine_host::devices_watch;
namespace ad = tarvik_platform::audio_devices;
namespace sim = tarvik_platform::coreaudio_sim;
namespace table = tarvik_platform::sim_audio;
using tarvik_engine_host::payload::Payload;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Publishing may happen while a test polls, so count takes the lock. Reading events directly is
// for moments when no further publish is expected.
class Events : public tarvik_engine_host::event_sink::EventSink {
 public:
  bool publish(Payload event) override {
    std::lock_guard lock(m);
    events.push_back(std::move(event));
    return true;
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return events.size();
  }
  std::mutex m;
  std::vector<Payload> events;
};

// Answers the scripted lists in turn (the last one from then on), noting when.
class ScriptedLists : public dv::DeviceEnumerator {
 public:
  using Answer = std::expected<std::vector<dv::DeviceRow>, dv::HostError>;
  explicit ScriptedLists(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  Answer list() const override {
    std::lock_guard lock(m_);
    times_.push_back(Clock::now());
    // The stamp for this call is already stored, so the first call reads index 0. With two answers
    // a third call gives min(2, 1) = 1, repeating the last. At least one answer is required, or
    // the subtraction wraps round and the index is out of range.
    const std::size_t i = std::min(times_.size() - 1, answers_.size() - 1);
    return answers_[i];
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(m_);
    return times_;
  }

 private:
  std::vector<Answer> answers_;
  mutable std::mutex m_;
  mutable std::vector<Clock::time_point> times_;
};

const std::vector<dv::DeviceRow> kOne = {{"coreaudio:A", "A", dv::DeviceKind::Output}};
const std::vector<dv::DeviceRow> kTwo = {{"coreaudio:A", "A", dv::DeviceKind::Output},
                                         {"coreaudio:B", "B", dv::DeviceKind::Input}};

TEST(DevicesWatch, ABurstOfNotificationsGivesOneEnumerationAfterTheDebounce) {
  auto lists = std::make_shared<ScriptedLists>(std::vector<ScriptedLists::Answer>{kOne, kTwo});
  auto events = std::make_shared<Events>();
  auto watch = dw::DevicesWatch::spawn(lists, events, dw::kDebounce);
  ASSERT_TRUE(watch.has_value());
  const auto sink = watch->sink();
  const auto first = Clock::now();
  // The calls spread over about 100 ms, all inside one debounce window.
  for (int i = 0; i < 10; ++i) {
    sink();
    std::this_thread::sleep_for(10ms);
  }
  // Long enough for a second enumeration to show up if the later notifications had queued one.
  std::this_thread::sleep_for(350ms);
  const auto times = lists->times();
  ASSERT_EQ(times.size(), 2u);  // the seed and one after the burst
  // Measured from the first notification. If each call restarted the wait, the last one at about
  // 90 ms would push the enumeration past the upper bound.
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(times[1] - first).count();
  EXPECT_GE(after, 195);
  EXPECT_LE(after, 250);
  ASSERT_EQ(events->count(), 1u);
  EXPECT_EQ(events->events[0], Payload::object({{"type", "devices-changed"}}));
}

TEST(DevicesWatch, UnchangedListsAndFailedEnumerationsPublishNothing) {
  std::vector<std::string> lines;
  // The sink is a lambda without captures, so it reaches the local vector through this static
  // pointer. The sink has to be removed before the vector goes away.
  static std::vector<std::string>* s_lines = nullptr;
  s_lines = &lines;
  tarvik_common::diag::set_sink_for_tests([](std::string_view l) { s_lines->emplace_back(l); });
  // The third answer equals the seed. The failure in between must not replace the remembered list,
  // or this recovery would look like a change and be published.
  auto lists = std::make_shared<ScriptedLists>(std::vector<ScriptedLists::Answer>{
      kOne, std::unexpected(dv::HostError::message("devices.list: DeviceNotAvailable")), kOne});
  auto events = std::make_shared<Events>();
  {
    auto watch = dw::DevicesWatch::spawn(lists, events, 20ms);
    ASSERT_TRUE(watch.has_value());
    watch->sink()();
    // Waits up to a second for the second enumeration. Notifying again earlier could merge both
    // notifications into one debounce, and the third enumeration would never come.
    for (int i = 0; i < 200 && lists->times().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    watch->sink()();
    for (int i = 0; i < 200 && lists->times().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  }
  tarvik_common::diag::set_sink_for_tests(nullptr);
  EXPECT_EQ(lists->times().size(), 3u);
  EXPECT_EQ(events->count(), 0u);
  const std::vector<std::string> want = {
      "[engine-host] devices-changed: enumeration failed (devices.list: DeviceNotAvailable); keeping the last "
      "published list\n"};
  EXPECT_EQ(lines, want);
}

TEST(DevicesWatch, StoppingDuringTheDebounceEndsWithoutEnumerating) {
  auto lists = std::make_shared<ScriptedLists>(std::vector<ScriptedLists::Answer>{kOne, kTwo});
  auto events = std::make_shared<Events>();
  const auto begin = Clock::now();
  {
    auto watch = dw::DevicesWatch::spawn(lists, events, 10s);
    ASSERT_TRUE(watch.has_value());
    watch->sink()();
    std::this_thread::sleep_for(20ms);
  }
  // The time includes the watch's destructor, so stopping has to interrupt the wait. The single
  // enumeration below is the seed.
  EXPECT_LT(Clock::now() - begin, 10s) << "stopped before its 10-second debounce ran out";
  EXPECT_EQ(lists->times().size(), 1u);
  EXPECT_EQ(events->count(), 0u);
}

// Over the simulated platform's listeners: a device removed and re-added within the
// debounce publishes nothing; a default-output change alone reorders the list and does.
TEST(DevicesWatch, PlatformListenersDriveTheWatch) {
  table::DeviceTable t;
  table::DeviceSpec a;
  a.uid = "SpkA";
  a.name = "Speakers A";
  a.output_channels = 2;
  table::DeviceSpec b = a;
  b.uid = "SpkB";
  b.name = "Speakers B";
  t.devices = {a, b};
  t.default_output = "SpkA";
  sim::configure(t, sim::Driver::Timer);
  auto enumerator = std::make_shared<dv::PlatformDevices>(ad::simulated_host());
  auto events = std::make_shared<Events>();
  {
    auto watch = dw::spawn_platform_devices_watch(enumerator, events);
    ASSERT_TRUE(watch.has_value());
    sim::remove_device("SpkB");
    std::this_thread::sleep_for(50ms);
    // The same spec returns, and SpkA still leads as the default, so the list equals the seed
    // again.
    sim::add_device(b);
    sim::wait_for_notifications();
    // Outlasts the debounce, so a count of zero means the lists were compared and found equal, not
    // that the watch had yet to look.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events->count(), 0u);

    sim::set_default_output(std::string("SpkB"));
    sim::wait_for_notifications();
    for (int i = 0; i < 200 && events->count() < 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(events->count(), 1u);
  }
  // Ending the watch must also unregister its platform listeners.
  EXPECT_EQ(sim::counters().listeners, 0u);
  sim::configure(table::default_table(), sim::Driver::Timer);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
