// Device-list listeners: registration order and refusals, delivery, removal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device_watch.hpp"
#include "support/sim_fixture.hpp"

namespace {

using namespace tarvik_coreaudio_duplex;
using namespace tarvik_test;

// Runs a device-list watch against a simulated HAL, from registering its three property listeners
// to taking them away again. A test starts a watch with a small sink, changes devices or defaults
// in the simulator, and lets the notifications arrive before it reads what the sink recorded.
// Counters and flags are held by shared pointer, so a sink that outlives its watch still writes to
// live memory. Letting the watch go out of scope is the removal step, which is why several checks
// sit right after a closing brace.
class DeviceWatch : public ::testing::Test {
 protected:
  void SetUp() override { sim::configure(standard_table(), Driver::Manual); }
  // A listener left behind would break this check, so a test that makes a removal fail has to
  // remove the leftovers itself before it ends.
  void TearDown() override { EXPECT_EQ(sim::counters().listeners, 0u); }
};

TEST_F(DeviceWatch, RegistersTheThreeSelectorsAndCallsTheSinkPerNotification) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    auto watch = DeviceListWatch::start([calls] { calls->fetch_add(1); });
    ASSERT_TRUE(watch) << watch.error().text();
    EXPECT_EQ(watch->selectors(), (std::vector<AudioObjectPropertySelector>{
                                      kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice,
                                      kAudioHardwarePropertyDefaultOutputDevice}));
    EXPECT_EQ(sim::counters().listeners, 3u);
    sim::add_device(device("HotPlug", 2, 2));
    sim::set_default_output("Speakers");
    sim::wait_for_notifications();
    // Set only after the first two changes have been delivered, so the burst multiplies just the
    // input change: 1 for the added device, 1 for the output, 10 for the input, 12 in all.
    sim::set_notification_burst(10);
    sim::set_default_input("Mic");
    sim::wait_for_notifications();
    EXPECT_EQ(calls->load(), 12);
  }
  sim::notify(kAudioHardwarePropertyDevices);
  sim::wait_for_notifications();
  EXPECT_EQ(calls->load(), 12) << "nothing arrives after the drop";
}

TEST_F(DeviceWatch, RefusedRegistrationsArePrintedAndSkipped) {
  DiagCapture diag;
  sim::inject_fault(
      {.call = "AudioObjectAddPropertyListener", .selector = kAudioHardwarePropertyDevices, .status = -50});
  sim::inject_fault({.call = "AudioObjectAddPropertyListener",
                     .selector = kAudioHardwarePropertyDefaultInputDevice,
                     .status = -50});
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    auto watch = DeviceListWatch::start([calls] { calls->fetch_add(1); });
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->selectors(),
              (std::vector<AudioObjectPropertySelector>{kAudioHardwarePropertyDefaultOutputDevice}));
    sim::add_device(device("HotPlug", 2, 2));
    sim::set_default_input("Mic");
    sim::wait_for_notifications();
    // Both changes belong to the refused selectors. Waiting first makes the zero mean that no
    // listener exists, not that a delivery is still on its way.
    EXPECT_EQ(calls->load(), 0);
    sim::set_default_output("Speakers");
    sim::wait_for_notifications();
    EXPECT_EQ(calls->load(), 1) << "only default-output changes reach it";
  }
  EXPECT_EQ(
      diag.lines(),
      (std::vector<std::string>{
          "[engine-host] devices-changed: CoreAudio refused the listener for selector 0x64657623 (-50); that "
          "signal is lost for this connection",
          "[engine-host] devices-changed: CoreAudio refused the listener for selector 0x64496e20 (-50); that "
          "signal is lost for this connection"}));
}

TEST_F(DeviceWatch, AllThreeRefusedIsAnError) {
  DiagCapture diag;
  // With no selector named, this one fault matches the add call for each of the three. Nothing is
  // left to watch, so start returns an error rather than a watch that could never fire, and the
  // three lines are printed as well.
  sim::inject_fault({.call = "AudioObjectAddPropertyListener", .status = -50});
  auto watch = DeviceListWatch::start([] {});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().text(), "CoreAudio add device-list property listener failed (-50)");
  EXPECT_EQ(diag.lines().size(), 3u);
  EXPECT_EQ(diag.lines()[2],
            "[engine-host] devices-changed: CoreAudio refused the listener for selector 0x644f7574 (-50); "
            "that signal "
            "is lost for this connection");
}

TEST_F(DeviceWatch, RefusedRemovalLeaksTheSinkOnce) {
  DiagCapture diag;
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<Sink> sink;
  {
    auto watch = DeviceListWatch::start([calls] { calls->fetch_add(1); });
    ASSERT_TRUE(watch);
    // Held weakly so that the test adds no reference of its own; after the drop, the use count
    // shows exactly what was leaked.
    sink = watch->sink();
    sim::inject_fault({.call = "AudioObjectRemovePropertyListener",
                       .selector = kAudioHardwarePropertyDevices,
                       .status = -50,
                       .times = 1});
    sim::inject_fault({.call = "AudioObjectRemovePropertyListener",
                       .selector = kAudioHardwarePropertyDefaultOutputDevice,
                       .status = -50,
                       .times = 1});
  }
  ASSERT_FALSE(sink.expired()) << "the HAL may still call it";
  // Two removals are refused but one reference is expected, because both leftover listeners carry
  // the same client data pointer.
  EXPECT_EQ(sink.use_count(), 1) << "one extra reference for the whole drop";
  EXPECT_EQ(diag.lines().at(0),
            "[engine-host] devices-changed: CoreAudio refused to remove the listener for selector 0x64657623 "
            "(-50); "
            "leaking its client data rather than freeing a pointer the HAL may still hold");
  EXPECT_EQ(diag.lines().size(), 2u);
  // The listener that stayed behind still calls into a live sink.
  sim::notify(kAudioHardwarePropertyDevices);
  sim::wait_for_notifications();
  EXPECT_EQ(calls->load(), 1);
  // Tidy the simulated HAL for the next test.
  sim::configure(standard_table(), Driver::Manual);
  // Each refusal was armed for one call, so these removals go through. A removal has to name the
  // same address, function and client data as the registration, hence the sink's raw pointer.
  for (auto sel : {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultOutputDevice}) {
    const AudioObjectPropertyAddress a{sel, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &a, device_watch::on_change,
                                                sink.lock().get()),
              noErr);
  }
}

TEST_F(DeviceWatch, DropWaitsForADeliveryInFlight) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // One flag is raised on entry, the other after the sleep. The test spins on the first, so the
  // drop starts during the delivery; the second is then already set only if the drop blocked until
  // the sink had finished.
  auto watch = DeviceListWatch::start([entered, finished] {
    entered->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    finished->store(true);
  });
  ASSERT_TRUE(watch);
  sim::notify(kAudioHardwarePropertyDevices);
  while (!entered->load()) std::this_thread::yield();
  { auto dropped = std::move(*watch); }
  EXPECT_TRUE(finished->load()) << "removal returned while the sink was still running";
}

}  // namespace
