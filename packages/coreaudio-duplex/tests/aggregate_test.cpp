// Private aggregates: validation, the description dictionary, the composition read-back
// and its wait, UIDs, and destruction exactly once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "device_props.hpp"
#include "duplex_device.hpp"
#include "support/sim_fixture.hpp"

namespace {

using namespace tarvik_coreaudio_duplex;
using namespace tarvik_test;
using Mode = sim::AggregateBehaviour::Mode;

// Sets up a simulated machine with an input-only, an output-only and a two-way device. After each
// test it checks that no CF object leaked and no aggregate is still alive. The test body's locals
// are gone by TearDown, so aggregates they owned must have been destroyed by then.
class Aggregates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two possible outputs differ in both channels and rate (2 at 44100, 4 at 48000), so a
    // test can tell which one an aggregate took its values from.
    auto speakers = device("Speakers", 0, 2, 44100.0);
    auto interface = device("Interface", 2, 4, 48000.0);
    sim::configure(DeviceTable{{device("Mic", 2, 0), speakers, interface}, "Mic", "Speakers"},
                   Driver::Manual);
    // Counted after the setup, so that CF objects held by the simulated devices themselves do not
    // show up as leaks.
    cf_before_ = sim::cf_live_objects();
  }
  void TearDown() override {
    EXPECT_EQ(sim::cf_live_objects(), cf_before_) << "CF objects leaked";
    EXPECT_EQ(sim::counters().aggregates_alive, 0u);
  }
  std::int64_t cf_before_ = 0;
};

// Covers empty fields, an embedded NUL and equal UIDs. The NUL case passes the length 9
// explicitly, since a plain literal would end at "Spe" and look like a valid field.
TEST_F(Aggregates, SpecFieldsAreCheckedBeforeTheHal) {
  const struct {
    AggregateSpec spec;
    const char* text;
  } cases[] = {
      {{"", "n", "Speakers", "Mic"}, "invalid aggregate spec: fields must be non-empty and NUL-free"},
      {{"u", "", "Speakers", "Mic"}, "invalid aggregate spec: fields must be non-empty and NUL-free"},
      {{"u", "n", std::string("Spe\0akers", 9), "Mic"},
       "invalid aggregate spec: fields must be non-empty and NUL-free"},
      {{"u", "n", "Speakers", ""}, "invalid aggregate spec: fields must be non-empty and NUL-free"},
      {{"u", "n", "Mic", "Mic"}, "invalid aggregate spec: input and output UIDs must differ"},
  };
  for (const auto& c : cases) {
    auto a = AggregateDevice::create(c.spec);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), c.text);
  }
  // The refusal must come before any device is created, not from a failed creation.
  EXPECT_EQ(sim::counters().aggregates_created, 0u);
}

// Uses "Interface" as the output although the default output is "Speakers", so the result has to
// come from the spec. Interface's 4 output channels plus Mic's 0 give 4.
TEST_F(Aggregates, DescriptionJoinsTheTwoDevicesClockedByTheOutput) {
  auto a = AggregateDevice::create({"agg.uid", "tar.vik engine host", "Interface", "Mic"});
  ASSERT_TRUE(a) << a.error().text();
  auto subs = a->composition_subdevices();
  ASSERT_TRUE(subs) << subs.error().text();
  // The comparison covers order as well as content: output first without drift compensation, then
  // input with it.
  EXPECT_EQ(*subs, (std::vector<hal::SubDevice>{{"Interface", false}, {"Mic", true}}));
  // Channels are the sum of both; the rate is the clock (output) device's.
  EXPECT_EQ(device_props::output_channel_count(a->id())->value_or(0), 4u);
  // 48000 is Interface's rate; the 44100 of Speakers would point to the wrong clock.
  EXPECT_EQ(DuplexDevice::plain(a->id()).nominal_sample_rate()->value_or(0), 48000.0);
  EXPECT_EQ(device_props::device_uid(a->id(), "uid")->value_or(""), "agg.uid");
  EXPECT_EQ(sim::counters().aggregates_alive, 1u);
}

// Each block ends the life of its devices in a different way, and the counters run on across all
// of them.
TEST_F(Aggregates, DestroyedExactlyOnceWhicheverWayItGoes) {
  {
    auto a = AggregateDevice::create({"one", "n", "Speakers", "Mic"});
    ASSERT_TRUE(a);
    AggregateDevice moved = std::move(*a);
    // Three things could destroy this aggregate: the explicit call, its repetition and the
    // destructors of `moved` and the emptied `*a`. Just one of them may reach CoreAudio.
    moved.destroy();
    moved.destroy();
  }
  {
    auto a = AggregateDevice::create({"two", "n", "Speakers", "Mic"});
    ASSERT_TRUE(a);
    DuplexDevice owner = DuplexDevice::owned(std::move(*a));
    EXPECT_EQ(owner.marker(), DuplexDevice::Marker::OwnedLive);
    DuplexDevice moved = std::move(owner);
    // The 1 comes from the block above. Passing the second aggregate through two moves must not
    // have destroyed it; that happens when this block closes.
    EXPECT_EQ(sim::counters().aggregates_destroyed, 1u);
  }
  { DuplexDevice plain = DuplexDevice::plain(sim::device_id("Mic")); }
  // Read after the scopes have closed, so destruction by destructor is included: 2 created, 2
  // destroyed, and none added by the plain device.
  const auto c = sim::counters();
  EXPECT_EQ(c.aggregates_created, 2u);
  EXPECT_EQ(c.aggregates_destroyed, 2u);
  EXPECT_NE(sim::device_id("Mic"), 0u) << "a plain device is untouched";
}

// The same fault serves both calls. The first shows the bare error, the second the same text
// behind the prefix that `prepare_aggregate` adds. The number is the status constant printed in
// decimal.
TEST_F(Aggregates, CreateFailureNamesTheStep) {
  sim::inject_fault(
      {.call = "AudioHardwareCreateAggregateDevice", .status = kAudioHardwareIllegalOperationError});
  auto a = AggregateDevice::create({"u", "n", "Speakers", "Mic"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "CoreAudio create aggregate device failed (1852797029)");
  auto p = duplex_device::prepare_aggregate("Speakers", "Mic");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(),
            "the duplex device could not be prepared: CoreAudio create aggregate device failed (1852797029)");
}

// `malformation` selects what the simulator breaks in the composition; `text` is the expected
// message without its common prefix.
struct MalformedCase {
  const char* malformation;
  const char* text;
};

// Inherits the device setup and the leak check, so each early return in the read-back is also
// tested for releasing the dictionary.
class MalformedComposition : public Aggregates, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedComposition, FirstBadPartEndsTheRead) {
  sim::set_aggregate_behaviour({.mode = Mode::Malformed, .malformation = GetParam().malformation});
  auto a = AggregateDevice::create({"malformed", "n", "Speakers", "Mic"});
  // Creation still succeeds, because it does not read the composition; the damage shows up in the
  // read below.
  ASSERT_TRUE(a);
  auto subs = a->composition_subdevices();
  ASSERT_FALSE(subs);
  EXPECT_EQ(subs.error().text(), std::string("aggregate readback failed: ") + GetParam().text);
}

// The cases stand in the order in which the read-back makes its checks, from the byte size down to
// the drift value. "drift-half" and "drift-two" separate a number that does not convert to an
// integer from an integer out of range.
INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedComposition,
    ::testing::Values(MalformedCase{"size-four", "composition returned an invalid byte size"},
                      MalformedCase{"data-size-differs", "composition returned an invalid data size"},
                      MalformedCase{"null-dictionary", "composition returned a null dictionary"},
                      MalformedCase{"missing-list", "composition is missing subdevice list"},
                      MalformedCase{"list-not-array", "composition subdevice list has the wrong CF type"},
                      MalformedCase{"entry-not-dictionary",
                                    "composition subdevice entry has the wrong CF type"},
                      MalformedCase{"missing-uid", "composition subdevice is missing UID"},
                      MalformedCase{"uid-number", "composition subdevice UID has the wrong CF type"},
                      MalformedCase{"missing-drift", "composition subdevice is missing drift value"},
                      MalformedCase{"drift-text", "composition drift value has the wrong CF type"},
                      MalformedCase{"drift-half", "composition drift value is not an integer"},
                      MalformedCase{"drift-two", "composition drift value must be 0 or 1"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "size-four" becomes
      // "size_four".
      std::string n = info.param.malformation;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

// The composition is read with a size call followed by a data call. Each fault fires once, so the
// first is used up before the second is set, and the second read passes its size call and fails at
// the data.
TEST_F(Aggregates, CompositionReadFailuresNameTheirStep) {
  auto a = AggregateDevice::create({"agg", "n", "Speakers", "Mic"});
  ASSERT_TRUE(a);
  sim::inject_fault({.call = "AudioObjectGetPropertyDataSize",
                     .selector = kAudioAggregateDevicePropertyComposition,
                     .status = kAudioHardwareUnspecifiedError,
                     .times = 1});
  EXPECT_EQ(a->composition_subdevices().error().text(),
            "CoreAudio read aggregate composition size failed (2003329396)");
  sim::inject_fault({.call = "AudioObjectGetPropertyData",
                     .selector = kAudioAggregateDevicePropertyComposition,
                     .status = kAudioHardwareUnspecifiedError,
                     .times = 1});
  EXPECT_EQ(a->composition_subdevices().error().text(),
            "CoreAudio read aggregate composition failed (2003329396)");
}

// The simulated composition becomes complete only after several reads, so a single look at it
// would not be enough.
TEST_F(Aggregates, PrepareWaitsForTwoSubdevices) {
  sim::set_aggregate_behaviour({.mode = Mode::Ready, .ready_after_reads = 3});
  const auto start = std::chrono::steady_clock::now();
  auto a = duplex_device::prepare_aggregate("Speakers", "Mic");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Prepared: it waited for the third read, and did not run out its 2-second limit (it
  // would have refused then).
  ASSERT_TRUE(a) << a.error().text();
  // The lower bound shows that time passes between the reads; a loop without pauses would finish
  // well before 140 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(140)) << "three reads listed one sub-device";
  // `rfind(prefix, 0)` returns 0 only if the UID starts with the prefix. The part after the last
  // dot is left open, because it depends on how many aggregates this process has prepared before.
  EXPECT_EQ(device_props::device_uid(a->id(), "uid")
                ->value_or("")
                .rfind("com.tarvik.aggregate.host." + std::to_string(::getpid()) + ".", 0),
            0u);
}

// A composition that stays incomplete and one that cannot be parsed end alike: the wait runs to
// its limit, and the parse error does not appear in the message.
TEST_F(Aggregates, PrepareRefusesAndDestroysWhenTheCompositionNeverSettles) {
  for (const auto& behaviour :
       {sim::AggregateBehaviour{.mode = Mode::Never},
        sim::AggregateBehaviour{.mode = Mode::Malformed, .malformation = "drift-two"}}) {
    sim::set_aggregate_behaviour(behaviour);
    // The counters run on through both passes of the loop, so each pass compares against its own
    // starting values.
    const auto before = sim::counters();
    const auto start = std::chrono::steady_clock::now();
    auto a = duplex_device::prepare_aggregate("Speakers", "Mic");
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(),
              "the duplex device could not be prepared: the composition did not report two subdevices");
    // The bound lies a little under 2 seconds to leave room for timing differences, yet still
    // catches a wait that gives up on the first malformed read.
    EXPECT_GE(waited, 1.8) << "the 2-second limit, not shorter";
    const auto after = sim::counters();
    EXPECT_EQ(after.aggregates_created - before.aggregates_created, 1u);
    // The device was created before the wait began, so a refusal has to destroy it again;
    // otherwise it would outlive the failed call.
    EXPECT_EQ(after.aggregates_destroyed - before.aggregates_destroyed, 1u);
  }
}

// A fresh process, so the counter starts at 0 there.
TEST(AggregateUids, TwoAggregatesOfOneProcessEndDotZeroAndDotOne) {
  // The "threadsafe" style runs the test binary again for the child. A child that was merely
  // forked would inherit the counter as earlier tests left it, and the UIDs would not end in 0 and
  // 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, since a failed expectation inside it would not reach
  // the parent. Both aggregates are held at once, so the two UIDs belong to devices that exist
  // side by side.
  EXPECT_EXIT(
      {
        sim::configure(DeviceTable{{device("Mic", 2, 0), device("Speakers", 0, 2)}, {}, {}}, Driver::Manual);
        auto a = duplex_device::prepare_aggregate("Speakers", "Mic");
        auto b = duplex_device::prepare_aggregate("Speakers", "Mic");
        const std::string base = "com.tarvik.aggregate.host." + std::to_string(::getpid()) + ".";
        const bool ok = a && b && device_props::device_uid(a->id(), "uid")->value_or("") == base + "0" &&
                        device_props::device_uid(b->id(), "uid")->value_or("") == base + "1";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
