// Device property reads, the buffer-size request, latency terms, defaults and lookups.
#include "device_props.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "default_devices.hpp"
#include "duplex_device.hpp"
#include "support/sim_fixture.hpp"

namespace {

using namespace tarvik_coreaudio_duplex;
using namespace tarvik_test;

// The count is taken before the test configures its devices, so whatever `configure` and the calls
// under test create must be balanced by the end of the test.
class DeviceProps : public ::testing::Test {
 protected:
  void SetUp() override { cf_before_ = sim::cf_live_objects(); }
  void TearDown() override { EXPECT_EQ(sim::cf_live_objects(), cf_before_) << "CF objects leaked"; }
  std::int64_t cf_before_ = 0;
};

// Builds the errors directly, without a simulated device. The two statuses, one positive and one
// negative, show that the number is printed as signed decimal.
TEST(AggregateErrorText, EachCaseRendersItsLine) {
  EXPECT_EQ(AggregateError::invalid_spec("fields must be non-empty and NUL-free").text(),
            "invalid aggregate spec: fields must be non-empty and NUL-free");
  EXPECT_EQ(AggregateError::readback("the duplex buses report different hardware sample rates").text(),
            "aggregate readback failed: the duplex buses report different hardware sample rates");
  EXPECT_EQ(AggregateError::core_audio("read nominal sample rate", kAudioHardwareBadDeviceError).text(),
            "CoreAudio read nominal sample rate failed (560227702)");
  EXPECT_EQ(AggregateError::core_audio("set buffer frame size", -50).text(),
            "CoreAudio set buffer frame size failed (-50)");
}

// `wish` is what the caller asks for, `set` what must be written to the device and `granted` what
// must be returned. They are kept apart because clamping changes the first step and the device's
// own rule the second.
struct FramesCase {
  const char* name;
  std::optional<std::pair<double, double>> range;
  tarvik_platform::sim_audio::GrantRule grant;
  std::uint32_t wish;
  std::uint32_t set;
  std::uint32_t granted;
};

// Built on TestWithParam rather than on DeviceProps, so these cases run without the CF leak check.
class RequestBufferFrames : public ::testing::TestWithParam<FramesCase> {};

TEST_P(RequestBufferFrames, ClampsOnlyIntoASaneRangeAndGrantsTheReadBack) {
  const auto& c = GetParam();
  auto d = device("Dev", 2, 2);
  d.buffer_frame_range = c.range;
  d.grant = c.grant;
  // Matters only to the Fixed rule, where the device answers 480 whatever was written.
  d.fixed_frames = 480;
  sim::configure(DeviceTable{{d}, "Dev", "Dev"}, Driver::Manual);
  auto granted = duplex_device::request_buffer_frames(sim::device_id("Dev"), c.wish);
  ASSERT_TRUE(granted) << granted.error().text();
  // Checking the written value as well shows whether a difference came from the clamp or from the
  // device. With the power-of-two rule 100 is written and 128 comes back.
  EXPECT_EQ(sim::counters().last_buffer_frame_size_set, c.set);
  EXPECT_EQ(*granted, c.granted);
}

using tarvik_platform::sim_audio::GrantRule;
// The limits are rounded inwards to whole frames: 64.5 becomes 64 as a maximum and 100.2 becomes
// 101 as a minimum. From 100.2 to 100.8 that leaves 101 to 100, which holds no integer, so the
// wish of 128 goes through unchanged, as it does for an inverted range, a NaN limit or no range.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBufferFrames,
    ::testing::Values(
        FramesCase{"no_range_keeps_wish", std::nullopt, GrantRule::Equal, 128, 128, 128},
        FramesCase{"range_256_4096_raises", std::pair{256.0, 4096.0}, GrantRule::Equal, 128, 256, 256},
        FramesCase{"range_lowers", std::pair{16.0, 64.5}, GrantRule::Equal, 128, 64, 64},
        FramesCase{"fractional_min_ceils", std::pair{100.2, 120.0}, GrantRule::Equal, 16, 101, 101},
        FramesCase{"inverted_range_keeps_wish", std::pair{4096.0, 256.0}, GrantRule::Equal, 128, 128, 128},
        FramesCase{"empty_integer_range_keeps_wish", std::pair{100.2, 100.8}, GrantRule::Equal, 128, 128,
                   128},
        FramesCase{"nan_range_keeps_wish", std::pair{std::numeric_limits<double>::quiet_NaN(), 4096.0},
                   GrantRule::Equal, 128, 128, 128},
        FramesCase{"power_of_two_grant", std::pair{32.0, 4096.0}, GrantRule::PowerOfTwo, 100, 100, 128},
        FramesCase{"fixed_grant", std::pair{32.0, 4096.0}, GrantRule::Fixed, 128, 128, 480}),
    [](const auto& info) { return std::string(info.param.name); });

// Fails the request at three points: the set, the read-back after it and the range read before it.
// Each has its own message.
TEST_F(DeviceProps, BufferFrameRequestErrors) {
  sim::configure(standard_table(), Driver::Manual);
  const AudioObjectID id = sim::device_id("Duplex");
  // No status is given, so the simulator's default of -50 appears in the message below.
  sim::inject_fault(
      {.call = "AudioObjectSetPropertyData", .selector = kAudioDevicePropertyBufferFrameSize, .times = 1});
  auto r = duplex_device::request_buffer_frames(id, 128);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CoreAudio set buffer frame size failed (-50)");
  // Here the set itself succeeds and just the read after it fails. The result is a readback error,
  // and the injected status does not appear in its text.
  sim::inject_fault({.call = "AudioObjectGetPropertyData",
                     .selector = kAudioDevicePropertyBufferFrameSize,
                     .status = kAudioHardwareUnspecifiedError,
                     .times = 1});
  r = duplex_device::request_buffer_frames(id, 128);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "aggregate readback failed: buffer frame size did not read back after the set");
  // The range is read first, so a removed device is reported at that step. A device that merely
  // has no range is not an error, as the "no_range_keeps_wish" case shows.
  sim::remove_device("Duplex");
  r = duplex_device::request_buffer_frames(id, 128);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CoreAudio read buffer frame size range failed (560227702)");
}

// Separates two outcomes: an unusable rate is a successful read with an empty optional, while a
// vanished device is an error.
TEST_F(DeviceProps, NominalRateCountsOnlyPositiveFiniteValues) {
  sim::configure(standard_table(), Driver::Manual);
  const auto device = DuplexDevice::plain(sim::device_id("Duplex"));
  for (double bad :
       {0.0, std::numeric_limits<double>::quiet_NaN(), -48000.0, std::numeric_limits<double>::infinity()}) {
    sim::set_nominal_rate("Duplex", bad);
    auto r = device.nominal_sample_rate();
    // The outer result must hold a value before the inner optional is tested; the zero, NaN,
    // negative and infinite rates all take this path.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << bad;
  }
  sim::set_nominal_rate("Duplex", 44100.4);
  // A fractional rate comes back unrounded.
  EXPECT_EQ(device.nominal_sample_rate()->value_or(0), 44100.4);
  // The rate is an 8-byte double, so 4 bytes cannot hold one, even though the call reports
  // success.
  sim::inject_fault({.call = "AudioObjectGetPropertyData",
                     .selector = kAudioDevicePropertyNominalSampleRate,
                     .times = 1,
                     .size = 4});
  EXPECT_FALSE(*device.nominal_sample_rate()) << "a short read is unknown";
  sim::remove_device("Duplex");
  auto gone = device.nominal_sample_rate();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "CoreAudio read nominal sample rate failed (560227702)");
}

// The channel count is a sum over the buffers of the stream configuration, so devices with several
// buffers, huge counts and none at all are set up here.
TEST_F(DeviceProps, OutputChannelCountSumsTheBuffersOfTheList) {
  auto multi = device("Multi", 0, 6);
  multi.output_buffers = {2, 4};
  auto huge = device("Huge", 0, 0);
  // The sum 4294967295 + 5 would wrap round to 4 in 32 bits; the expected result stays at the
  // maximum instead.
  huge.output_buffers = {0xFFFFFFFFu, 5};
  sim::configure(DeviceTable{{multi, huge, device("Mic", 2, 0)}, {}, {}}, Driver::Manual);
  EXPECT_EQ(device_props::output_channel_count(sim::device_id("Multi"))->value_or(99), 6u);
  EXPECT_EQ(device_props::output_channel_count(sim::device_id("Huge"))->value_or(0), 0xFFFFFFFFu)
      << "saturates";
  EXPECT_EQ(device_props::output_channel_count(sim::device_id("Mic"))->value_or(99), 0u)
      << "no buffers sums to 0";
  // A list cut short counts only the buffers its bytes hold.
  sim::inject_fault({.call = "AudioObjectGetPropertyData",
                     .selector = kAudioDevicePropertyStreamConfiguration,
                     .times = 1,
                     .size = 24});
  // On a 64-bit platform the buffers start at byte 8 and take 16 bytes each. 24 bytes therefore
  // hold one buffer, and its 2 channels count while the 4 of the second do not.
  EXPECT_EQ(device_props::output_channel_count(sim::device_id("Multi"))->value_or(99), 2u);
  sim::inject_fault({.call = "AudioObjectGetPropertyData",
                     .selector = kAudioDevicePropertyStreamConfiguration,
                     .times = 1,
                     .size = 4});
  EXPECT_FALSE(*device_props::output_channel_count(sim::device_id("Multi")))
      << "fewer than 8 bytes is unknown";
  // The size query fails with a status that does not mean a vanished device, so the count is
  // unknown rather than an error.
  sim::inject_fault({.call = "AudioObjectGetPropertyDataSize",
                     .selector = kAudioDevicePropertyStreamConfiguration,
                     .status = kAudioHardwareUnknownPropertyError,
                     .times = 1});
  EXPECT_FALSE(*device_props::output_channel_count(sim::device_id("Multi")));
  // An id that names no object gives the bad-object status, one of the two that `is_vanished`
  // accepts, and so becomes an error.
  auto gone = device_props::output_channel_count(12345);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "CoreAudio read output stream configuration failed (560947818)");
}

// Follows the latency terms from the device to the printed line, including a missing term, an
// overflowing sum and a removed device.
TEST_F(DeviceProps, LatencyTermsReadInOrderAndDisplay) {
  auto known = device("Known", 2, 2);
  known.device_latency = 32;
  known.safety_offset = 16;
  known.stream_latency = 0;
  auto withheld = device("Withheld", 2, 2);
  // This device refuses one property, while the next has no stream latency at all. Both must end
  // as a missing term, not as an error.
  withheld.failing_properties = {kAudioDevicePropertySafetyOffset};
  auto no_stream_latency = device("NoStreamLatency", 2, 2);
  no_stream_latency.stream_latency.reset();
  sim::configure(DeviceTable{{known, withheld, no_stream_latency}, {}, {}}, Driver::Manual);

  // Sets the buffer to 128 so that the total is known: 32 + 16 + 0 + 128 = 176 frames.
  auto granted = duplex_device::request_buffer_frames(sim::device_id("Known"), 128);
  ASSERT_TRUE(granted);
  auto t = DuplexDevice::plain(sim::device_id("Known")).output_latency();
  ASSERT_TRUE(t);
  EXPECT_EQ(
      t->display(),
      "device 32 frames, safety offset 16 frames, stream 0 frames, buffer 128 frames, total 176 frames");
  // 176 / 48000 s is 3.67 ms, printed with one decimal as 3.7.
  EXPECT_EQ(t->sentence(48000.0), "output latency 176 frames (3.7 ms)");

  // The known terms are still listed, but one missing term makes the total unavailable; a partial
  // sum would understate the latency. The buffer shows 512 because no size was requested for this
  // device.
  auto w = duplex_device::output_latency(sim::device_id("Withheld"));
  ASSERT_TRUE(w);
  EXPECT_EQ(
      w->display(),
      "device 32 frames, safety offset unavailable, stream 0 frames, buffer 512 frames, total unavailable");
  EXPECT_EQ(w->sentence(48000.0), "output latency unavailable: the device withheld a term");
  EXPECT_FALSE(duplex_device::output_latency(sim::device_id("NoStreamLatency"))->stream);

  // 0xFFFFFFF0 + 0x20 would wrap to 16 in 32 bits. The total stays at the largest value, while the
  // single terms are printed as they are.
  LatencyTerms big{0xFFFFFFF0u, 0x20u, 0u, 0u};
  EXPECT_EQ(big.total(), 0xFFFFFFFFu);
  EXPECT_EQ(big.display(),
            "device 4294967280 frames, safety offset 32 frames, stream 0 frames, buffer 0 frames, total "
            "4294967295 frames");
  // A rate of 0 would divide by zero. With 1 in its place, one frame lasts a second, hence 1000.0
  // ms.
  EXPECT_EQ((LatencyTerms{1, 0, 0, 0}.sentence(0.0)), "output latency 1 frames (1000.0 ms)")
      << "rate taken as 1";

  // The id is fetched while the device still exists. The error names the device latency because
  // that term is read first.
  const AudioObjectID known_id = sim::device_id("Known");
  sim::remove_device("Known");
  auto gone = duplex_device::output_latency(known_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "CoreAudio read device latency failed (560227702)");
}

// Lookups have three outcomes: found, missing (an empty optional) and failed (an error). The steps
// below change the simulated machine as they go, so their order matters.
TEST_F(DeviceProps, LookupsAndDefaults) {
  // Made the default input below, so a default device exists whose UID cannot be read.
  auto no_uid = device("NoUid", 2, 2);
  no_uid.uid_readable = false;
  sim::configure(DeviceTable{{device("Duplex", 2, 2), no_uid}, "NoUid", "Duplex"}, Driver::Manual);
  const AudioObjectID duplex = sim::device_id("Duplex");

  auto found = default_devices::device_for_uid("Duplex");
  ASSERT_TRUE(found);
  // The first dereference opens the expected, the second the optional inside it.
  EXPECT_EQ(**found, (DeviceRef{"Duplex", duplex}));
  EXPECT_FALSE(*default_devices::device_for_uid("Nothing"));

  EXPECT_EQ(default_devices::default_output_device()->value_or(DeviceRef{}), (DeviceRef{"Duplex", duplex}));
  EXPECT_EQ(default_devices::default_output_uid()->value_or(""), "Duplex");
  EXPECT_FALSE(*default_devices::default_input_device()) << "a default without a readable UID is missing";
  EXPECT_EQ(default_devices::device_output_channel_count(DeviceRef{"Duplex", duplex})->value_or(0), 2u);

  // With no default output set, both the device and the UID lookup report missing rather than an
  // error.
  sim::set_default_output(std::nullopt);
  EXPECT_FALSE(*default_devices::default_output_device());
  EXPECT_FALSE(*default_devices::default_output_uid());

  // A UID that no longer names a device is missing, not an error.
  sim::remove_device("Duplex");
  EXPECT_FALSE(*default_devices::device_for_uid("Duplex"));

  // The status -50 does not mean a vanished device, yet it is an error here; the lookup does not
  // treat a refused translation as an unknown UID.
  sim::inject_fault({.call = "AudioObjectGetPropertyData",
                     .selector = kAudioHardwarePropertyTranslateUIDToDevice,
                     .times = 1});
  auto refused = default_devices::device_for_uid("NoUid");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "CoreAudio translate device UID failed (-50)");
  // Two bytes cannot hold a 4-byte device id. The call itself succeeded, so the error carries
  // status 0.
  sim::inject_fault({.call = "AudioObjectGetPropertyData",
                     .selector = kAudioHardwarePropertyTranslateUIDToDevice,
                     .times = 1,
                     .size = 2});
  EXPECT_EQ(default_devices::device_for_uid("NoUid").error().text(),
            "CoreAudio translate device UID failed (0)");
  // The default output was cleared above, which alone would give a missing device. The bad-object
  // status turns the same lookup into an error.
  sim::inject_fault({.call = "AudioObjectGetPropertyData",
                     .selector = kAudioHardwarePropertyDefaultOutputDevice,
                     .status = kAudioHardwareBadObjectError,
                     .times = 1});
  EXPECT_EQ(default_devices::default_output_device().error().text(),
            "CoreAudio read default output device failed (560947818)");
}

}  // namespace
