// The duplex unit: opening in its steps, failures that hand the callback back and leave
// nothing alive, the render trampoline's refusals, and teardown.
#include <gtest/gtest.h>

#include <cmath>

#include "duplex_callback.hpp"
#include "support/alloc_probe.hpp"
#include "support/sim_fixture.hpp"

namespace {

using namespace tarvik_coreaudio_duplex;
using namespace tarvik_test;
using sim::OutputShape;

// Drives the duplex stream against a simulated HAL whose render cycles are run by hand. Opening
// takes ownership of a device and a callback; it either yields a stream with the granted format or
// returns an error that carries the callback back. Tests keep a raw pointer to the Recorder they
// hand over, both to read what it saw and to prove that the same object returns. The fault and
// readback suites break one opening step at a time, while the trampoline tests feed cycles to an
// open unit. The fixture's teardown then checks that no unit, aggregate or CF object survived.
class DuplexStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto duplex = device("Duplex", 2, 2);
    // A ramp gives successive frames different values, so a test can tell from one sample where in
    // the input a block began.
    duplex.input.kind = tarvik_platform::sim_audio::InputSignal::Kind::Ramp;
    auto mixed = device("Mixed", 2, 2, 48000.0);
    // The two sides disagree, which must make opening fail. The next two devices use a rate of 0
    // for a side that reports none.
    mixed.input_rate = 44100.0;
    mixed.output_rate = 48000.0;
    auto output_rate_only = device("OutputRateOnly", 2, 2, 48000.0);
    output_rate_only.input_rate = 0.0;
    auto neither = device("Neither", 2, 2, 48000.0);
    neither.input_rate = 0.0;
    neither.output_rate = 0.0;
    auto wide = device("Wide", 4, 6, 96000.0);
    // A minimum of 256 lies above the 128 frames the tests ask for, so the granted size has to
    // differ from the request.
    wide.buffer_frame_range = std::pair{256.0, 4096.0};
    sim::configure(DeviceTable{{duplex, mixed, output_rate_only, neither, wide, device("Speakers", 0, 2),
                                device("Mic", 2, 0)},
                               "Duplex",
                               "Duplex"},
                   Driver::Manual);
    // Taken after the table is configured, so any CF objects the setup itself creates do not count
    // as leaks.
    cf_before_ = sim::cf_live_objects();
  }
  // Streams local to a test body are gone by now. A fixture that keeps one as a member must drop
  // it before calling this, or units_alive is still 1.
  void TearDown() override {
    EXPECT_EQ(sim::cf_live_objects(), cf_before_) << "CF objects leaked";
    const auto c = sim::counters();
    EXPECT_EQ(c.units_alive, 0u);
    EXPECT_EQ(c.aggregates_alive, 0u);
  }
  static DuplexDevice plain(const char* uid) { return DuplexDevice::plain(sim::device_id(uid)); }

  std::int64_t cf_before_ = 0;
};

// Opens or fails the test.
DuplexStream open_ok(DuplexDevice device, std::unique_ptr<DuplexCallback> callback,
                     std::uint32_t frames = 128) {
  auto s = DuplexStream::open(std::move(device), frames, std::move(callback));
  if (!s) {
    ADD_FAILURE() << s.error().error.text();
    // There is no stream to return, and gtest's ASSERT macros cannot be used in a function that
    // returns a value, so the process ends once the error text has been recorded.
    std::abort();
  }
  return std::move(*s);
}

TEST_F(DuplexStreamTest, MixedRatesRefuseAndHandTheSameCallbackBack) {
  auto recorder = std::make_unique<Recorder>();
  DuplexCallback* const original = recorder.get();
  auto s = DuplexStream::open(plain("Mixed"), 128, std::move(recorder));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().error.text(),
            "aggregate readback failed: the duplex buses report different hardware sample rates");
  // Comparing addresses shows that the very object passed in came back, not a replacement. The
  // Recorder is still owned by the error here, so it can be moved into the next open.
  EXPECT_EQ(s.error().callback.get(), original);
  // The same box opens elsewhere.
  auto again = DuplexStream::open(plain("Duplex"), 128, std::move(s.error().callback));
  ASSERT_TRUE(again) << again.error().error.text();
  EXPECT_EQ(std::move(*again).close().get(), original);
}

TEST_F(DuplexStreamTest, RateFromWhicheverSideReportsOne) {
  auto s = open_ok(plain("OutputRateOnly"), std::make_unique<Recorder>());
  EXPECT_EQ(s.hardware().sample_rate, 48000.0);
  EXPECT_EQ(s.granted().sample_rate, 48000.0);
  // With 0 on both sides there is no rate to fall back on, so opening fails instead of granting a
  // rate of 0.
  auto neither = DuplexStream::open(plain("Neither"), 128, std::make_unique<Recorder>());
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().error.text(),
            "aggregate readback failed: neither duplex bus reported a hardware sample rate");
}

TEST_F(DuplexStreamTest, GrantedFormatComesFromTheReadBack) {
  auto s = open_ok(plain("Wide"), std::make_unique<Recorder>());
  EXPECT_EQ(s.granted().frames, 256u) << "the range raised the wish of 128";
  EXPECT_EQ(s.granted().input_channels, 4u);
  EXPECT_EQ(s.granted().output_channels, 6u);
  EXPECT_EQ(s.granted().sample_rate, 96000.0);
  EXPECT_EQ(s.hardware().input_channels, 4u);
  EXPECT_EQ(s.faults(), 0u);
}

TEST_F(DuplexStreamTest, NoInputChannelsIsRefusedAtTheReadBack) {
  // Speakers has 0 inputs and 2 outputs. The refusal comes from the format check, so its text
  // speaks of a bus and not of the device.
  auto s = DuplexStream::open(plain("Speakers"), 128, std::make_unique<Recorder>());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().error.text(), "aggregate readback failed: a duplex bus read back zero channels");
}

// One opening step to break and the exact error text it must give. The name also becomes the
// test's suffix, so it may hold only letters, digits and underscores. A fault's skip lets that
// many matching calls through first, which is how the second of two identical calls is reached.
struct StepFault {
  const char* name;
  sim::Fault fault;
  const char* text;
};

class OpenFaults : public DuplexStreamTest, public ::testing::WithParamInterface<StepFault> {};

TEST_P(OpenFaults, EachStepReportsItselfAndLeavesNothingAlive) {
  // Over an owned aggregate, so the failure must also destroy it.
  auto aggregate =
      AggregateDevice::create({"open.fault.aggregate", "tar.vik engine host", "Speakers", "Mic"});
  ASSERT_TRUE(aggregate);
  auto recorder = std::make_unique<Recorder>();
  DuplexCallback* const original = recorder.get();
  // Armed after the aggregate has been created, so the fault is met by the steps of open and not
  // by the setup.
  sim::inject_fault(GetParam().fault);
  auto s = DuplexStream::open(DuplexDevice::owned(std::move(*aggregate)), 128, std::move(recorder));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().error.text(), GetParam().text);
  EXPECT_EQ(s.error().callback.get(), original);
  const auto c = sim::counters();
  EXPECT_EQ(c.units_alive, 0u);
  EXPECT_EQ(c.aggregates_alive, 0u);
  // The device was moved into open, so the failed open had to destroy it. Counting exactly 1 also
  // rules out a second destroy, which a check for none alive could miss.
  EXPECT_EQ(c.aggregates_destroyed, 1u);
}

// Rows follow the order of the opening steps. Those without a status expect -50, the simulator's
// default, except find: AudioComponentFindNext returns a component and no status, so its error
// carries 0. null_instance covers a call that reports success yet gives no instance. Skip 1 on
// EnableIO passes the input side and fails the output side; skip 3 on reading StreamFormat fails
// the fourth read, after the hardware formats have been fetched. A size of 36 is 4 bytes short of
// an AudioStreamBasicDescription, which must be refused even though the call succeeded.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFaults,
    ::testing::Values(
        StepFault{"set_frames",
                  {.call = "AudioObjectSetPropertyData", .selector = kAudioDevicePropertyBufferFrameSize},
                  "CoreAudio set buffer frame size failed (-50)"},
        StepFault{"find",
                  {.call = "AudioComponentFindNext"},
                  "CoreAudio AudioComponentFindNext(HALOutput) failed (0)"},
        StepFault{"instance",
                  {.call = "AudioComponentInstanceNew", .status = -108},
                  "CoreAudio AudioComponentInstanceNew failed (-108)"},
        StepFault{"null_instance",
                  {.call = "AudioComponentInstanceNew", .status = 0},
                  "CoreAudio AudioComponentInstanceNew failed (0)"},
        StepFault{"enable_input",
                  {.call = "AudioUnitSetProperty", .selector = kAudioOutputUnitProperty_EnableIO},
                  "CoreAudio AudioUnitSetProperty(EnableIO) failed (-50)"},
        StepFault{"enable_output",
                  {.call = "AudioUnitSetProperty", .selector = kAudioOutputUnitProperty_EnableIO, .skip = 1},
                  "CoreAudio AudioUnitSetProperty(EnableIO) failed (-50)"},
        StepFault{"current_device",
                  {.call = "AudioUnitSetProperty",
                   .selector = kAudioOutputUnitProperty_CurrentDevice,
                   .status = -10851},
                  "CoreAudio AudioUnitSetProperty(CurrentDevice) failed (-10851)"},
        StepFault{"hardware_format",
                  {.call = "AudioUnitGetProperty", .selector = kAudioUnitProperty_StreamFormat},
                  "CoreAudio AudioUnitGetProperty(StreamFormat) failed (-50)"},
        StepFault{"hardware_format_size",
                  {.call = "AudioUnitGetProperty",
                   .selector = kAudioUnitProperty_StreamFormat,
                   .skip = 1,
                   .size = 36},
                  "aggregate readback failed: an audio unit property read back an unexpected size"},
        StepFault{"client_format",
                  {.call = "AudioUnitSetProperty", .selector = kAudioUnitProperty_StreamFormat, .skip = 1},
                  "CoreAudio AudioUnitSetProperty(StreamFormat) failed (-50)"},
        StepFault{"readback_format",
                  {.call = "AudioUnitGetProperty", .selector = kAudioUnitProperty_StreamFormat, .skip = 3},
                  "CoreAudio AudioUnitGetProperty(StreamFormat) failed (-50)"},
        StepFault{"max_frames",
                  {.call = "AudioUnitSetProperty", .selector = kAudioUnitProperty_MaximumFramesPerSlice},
                  "CoreAudio AudioUnitSetProperty(MaximumFramesPerSlice) failed (-50)"},
        StepFault{"render_callback",
                  {.call = "AudioUnitSetProperty", .selector = kAudioUnitProperty_SetRenderCallback},
                  "CoreAudio AudioUnitSetProperty(SetRenderCallback) failed (-50)"},
        StepFault{"initialize",
                  {.call = "AudioUnitInitialize", .status = -10875},
                  "CoreAudio AudioUnitInitialize failed (-10875)"},
        StepFault{"start",
                  {.call = "AudioOutputUnitStart", .status = -66681},
                  "CoreAudio AudioOutputUnitStart failed (-66681)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A format the simulator reports for one scope and bus in place of the real one. An empty optional
// leaves that field as it was, so a row can spoil the rate or the channel count alone.
struct ReadbackCase {
  const char* name;
  sim::FormatReadback readback;
  const char* text;
};

class ReadbackChecks : public DuplexStreamTest, public ::testing::WithParamInterface<ReadbackCase> {};

TEST_P(ReadbackChecks, InTheirFixedOrder) {
  sim::set_format_readback(GetParam().readback);
  auto s = DuplexStream::open(plain("Duplex"), 128, std::make_unique<Recorder>());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().error.text(), std::string("aggregate readback failed: ") + GetParam().text);
}

// The first row spoils both fields, rate 0 and 0 channels, and expects the channel text: that
// check must run before the rate checks. The others spoil one field each against Duplex's 48000 Hz
// and 2 channels, so 44100 or a single channel is a valid value that merely disagrees with the
// hardware. Input scope of bus 0 and output scope of bus 1 are the client sides of a HAL output
// unit, for playback and capture.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadbackChecks,
    ::testing::Values(ReadbackCase{"render_zero_channels",
                                   {kAudioUnitScope_Input, 0, 0.0, 0u},
                                   "a duplex bus read back zero channels"},
                      ReadbackCase{"capture_rate_zero",
                                   {kAudioUnitScope_Output, 1, 0.0, std::nullopt},
                                   "the capture bus read back a non-positive sample rate"},
                      ReadbackCase{"render_rate_other",
                                   {kAudioUnitScope_Input, 0, 44100.0, std::nullopt},
                                   "a duplex bus read back a sample rate the device did not report"},
                      ReadbackCase{"capture_channels_other",
                                   {kAudioUnitScope_Output, 1, std::nullopt, 1u},
                                   "a duplex bus read back a channel count the device did not report"}),
    [](const auto& info) { return std::string(info.param.name); });

// The only unit of the simulated HAL while one stream is open.
AudioUnit only_unit() {
  const auto units = sim::live_units();
  // A mismatch is recorded without stopping, since the function must return something; with no
  // unit at all, the caller gets null.
  EXPECT_EQ(units.size(), 1u);
  return units.empty() ? nullptr : units.front();
}

// Keeps one stream open on Duplex so that each test can push cycles straight into its unit. The
// stream sits in an optional because some tests close it and open another in its place. recorder_
// does not own: the object belongs to the stream, and after close to whoever holds the returned
// callback.
class Trampoline : public DuplexStreamTest {
 protected:
  void SetUp() override {
    // The base goes first: it sets up the device table, and its CF count has to be taken before
    // the stream exists.
    DuplexStreamTest::SetUp();
    auto recorder = std::make_unique<Recorder>();
    recorder_ = recorder.get();
    stream_.emplace(open_ok(plain("Duplex"), std::move(recorder)));
    unit_ = only_unit();
  }
  void TearDown() override {
    // Must come before the base teardown, which expects no unit alive. Resetting is harmless if
    // the test has already emptied the optional.
    stream_.reset();
    DuplexStreamTest::TearDown();
  }
  sim::CycleResult cycle(std::uint32_t frames, OutputShape shape = OutputShape::Interleaved) {
    // The fixed times are easy to recognise: 512 and 77 must turn up unchanged in the timing the
    // callback receives.
    return sim::render_cycle(
        unit_, sim::Cycle{.frames = frames, .shape = shape, .sample_time = 512, .host_time = 77});
  }
  static bool all_zero(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
  }

  Recorder* recorder_ = nullptr;
  std::optional<DuplexStream> stream_;
  AudioUnit unit_ = nullptr;
};

TEST_F(Trampoline, AcceptedBlockHandsTheWholeInputAndOutputToTheCallback) {
  // Blocks shorter than the granted 128 frames are legal, down to a single one. The order matters
  // for the ramp check at the end: 128 + 64 frames have gone by, so the last block starts at frame
  // 192.
  for (std::uint32_t frames : {128u, 64u, 1u}) {
    const std::uint64_t before = recorder_->calls.load();
    auto r = cycle(frames);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(recorder_->calls.load(), before + 1);
    // Sizes count samples and not frames: 128 frames on 2 channels make 256.
    EXPECT_EQ(recorder_->last_capture_size, frames * 2u);
    EXPECT_EQ(recorder_->last_channels, 2u);
    EXPECT_EQ(recorder_->last_output_size, frames * 2u);
    EXPECT_EQ(recorder_->last_timing.frames, frames);
    EXPECT_EQ(recorder_->last_timing.sample_time, 512.0);
    EXPECT_EQ(recorder_->last_timing.host_time, 77u);
    EXPECT_EQ(recorder_->last_timing.sample_rate, 48000.0);
    // 0.5 is what a Recorder writes when its output_value is left alone, so this shows that the
    // callback's output reached the unit's buffer.
    EXPECT_EQ(r.buffers.at(0), std::vector<float>(frames * 2u, 0.5f));
  }
  // The ramp continues across blocks, interleaved on both channels.
  EXPECT_EQ(recorder_->last_capture[0], 192.0f / 65536.0f);
  EXPECT_EQ(recorder_->last_capture[1], 192.0f / 65536.0f);
  EXPECT_EQ(stream_->faults(), 0u);
}

TEST_F(Trampoline, RefusedBlocksAreSilenceAndOneCountEach) {
  // More frames than granted; a two-buffer list; a short input delivery.
  auto too_long = cycle(256);
  EXPECT_TRUE(all_zero(too_long.buffers.at(0)));
  EXPECT_EQ(stream_->faults(), 1u);
  auto two = cycle(128, OutputShape::TwoBuffers);
  // Stops the test before the second buffer is indexed if the simulator made only one.
  ASSERT_EQ(two.buffers.size(), 2u);
  EXPECT_TRUE(all_zero(two.buffers[0]) && all_zero(two.buffers[1]));
  EXPECT_EQ(stream_->faults(), 2u);
  // The status stays noErr, so only the delivered size can reveal the problem. It applies to one
  // render, which lets the cycle after it succeed.
  sim::set_render_fault(noErr, 4, 1);
  auto short_input = cycle(128);
  EXPECT_TRUE(all_zero(short_input.buffers.at(0)));
  EXPECT_EQ(stream_->faults(), 3u);
  EXPECT_EQ(recorder_->calls.load(), 0u) << "the callback never sees a refused block";

  // The capture list is whole again for the next block (it must not stay shrunk).
  auto next = cycle(128);
  EXPECT_EQ(recorder_->calls.load(), 1u);
  EXPECT_EQ(next.buffers.at(0), std::vector<float>(256, 0.5f));
  EXPECT_EQ(stream_->faults(), 3u);

  // After close and an open elsewhere the same callback starts from 0.
  auto callback = std::move(*stream_).close();
  // The closed stream still occupies the optional until this. The Recorder survives because
  // callback now owns it, and the fault count of 3 must not follow it into the next stream.
  stream_.reset();
  EXPECT_EQ(callback.get(), recorder_);
  stream_.emplace(open_ok(plain("Wide"), std::move(callback)));
  EXPECT_EQ(stream_->faults(), 0u);
}

TEST_F(Trampoline, UnusableOutputListsAreZeroFilledWhereTheyHaveData) {
  // has_data tells whether the shape offers any memory to clear. For the last three there is none,
  // so the test can check only that the block is counted and the callback left alone.
  const struct {
    OutputShape shape;
    bool has_data;
  } cases[] = {{OutputShape::Misaligned, true},
               {OutputShape::OddSize, true},
               {OutputShape::NullData, false},
               {OutputShape::ZeroBuffers, false},
               {OutputShape::NoList, false}};
  std::uint64_t expected = 0;
  for (const auto& c : cases) {
    auto r = cycle(128, c.shape);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(stream_->faults(), ++expected) << static_cast<int>(c.shape);
    if (c.has_data) {
      // Compared as raw bytes because a misaligned or oddly sized buffer cannot be read as whole
      // floats; a tail shorter than one float must be cleared too.
      const auto& bytes = r.bytes.at(0);
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; }))
          << "the whole byte size is cleared";
    }
  }
  EXPECT_EQ(recorder_->calls.load(), 0u);
}

TEST_F(Trampoline, RenderStatusRefusesTheBlock) {
  sim::set_render_fault(-10863, 0, 1);
  auto r = cycle(128);
  // The failed input render is not passed on to the HAL: the cycle itself still returns noErr, and
  // the failure shows only as silence and one fault.
  EXPECT_EQ(r.status, noErr);
  EXPECT_TRUE(all_zero(r.buffers.at(0)));
  EXPECT_EQ(stream_->faults(), 1u);
  EXPECT_EQ(recorder_->calls.load(), 0u);
}

TEST_F(Trampoline, RenderPathNeverAllocates) {
  // The predicate limits counting to render calls, so vectors that the test and the simulator
  // build around a cycle do not matter.
  const tarvik_test::alloc_probe::Watch render_allocs(&tarvik_platform::coreaudio_sim::in_render_call);
  for (int i = 0; i < 50; ++i) {
    cycle(128);
    cycle(256);
    cycle(128, OutputShape::TwoBuffers);
    // Armed just before the fourth cycle so that it hits that one alone. Each round thus has one
    // accepted block and three kinds of refusal, which gives 50 callback calls in 50 rounds.
    sim::set_render_fault(noErr, 8, 1);
    cycle(128);
  }
  EXPECT_EQ(render_allocs.counts(), tarvik_test::alloc_probe::Counts{});
  EXPECT_EQ(recorder_->calls.load(), 50u);
}

TEST_F(Trampoline, CloseStopsTheUnitBeforeTheDeviceGoes) {
  auto callback = std::move(*stream_).close();
  stream_.reset();
  EXPECT_EQ(callback.get(), recorder_);
  EXPECT_TRUE(sim::live_units().empty());
  // unit_ is a stale handle by now. Rendering through it must do nothing, which shows that no
  // cycle can reach the callback once close has returned.
  EXPECT_FALSE(sim::render_cycle(unit_, {}).ran);
}

TEST_F(DuplexStreamTest, SimulatedInputsReachTheCallback) {
  using Kind = tarvik_platform::sim_audio::InputSignal::Kind;
  auto loop = device("Loop", 2, 2);
  loop.input.kind = Kind::Loopback;
  auto sine = device("Sine", 1, 2);
  sine.input = {Kind::Sine, 1000.0, 0.5, {}};
  auto script = device("Script", 2, 2);
  script.input = {Kind::Script, 0, 0, {1, 2, 3, 4, 5, 6}};
  sim::add_device(loop);
  sim::add_device(sine);
  sim::add_device(script);
  {
    // The loopback input is the previous cycle's output.
    auto recorder = std::make_unique<Recorder>();
    Recorder* r = recorder.get();
    r->output_value = 0.25f;
    auto s = open_ok(plain("Loop"), std::move(recorder));
    sim::render_cycle(only_unit(), {.frames = 64});
    // No earlier cycle exists, so the first input is silence; the 0.25 written now is heard in the
    // second cycle.
    EXPECT_EQ(r->last_capture[0], 0.0f);
    sim::render_cycle(only_unit(), {.frames = 64});
    // 64 frames on 2 channels, so the block fills the first 128 entries.
    EXPECT_TRUE(std::all_of(r->last_capture.begin(), r->last_capture.begin() + 128,
                            [](float v) { return v == 0.25f; }));
  }
  {
    // Each stream lives in its own scope, because only_unit expects a single live unit.
    auto recorder = std::make_unique<Recorder>();
    Recorder* r = recorder.get();
    auto s = open_ok(plain("Sine"), std::move(recorder));
    sim::render_cycle(only_unit(), {.frames = 48});
    // 1 kHz at 48 kHz: a quarter period after 12 frames.
    EXPECT_NEAR(r->last_capture[12], 0.5f, 1e-6);
    // Half a period, back at zero. Sine has one input channel, so the index is the frame number.
    EXPECT_NEAR(r->last_capture[24], 0.0f, 1e-6);
  }
  {
    auto recorder = std::make_unique<Recorder>();
    Recorder* r = recorder.get();
    auto s = open_ok(plain("Script"), std::move(recorder));
    sim::render_cycle(only_unit(), {.frames = 4});
    // 4 frames on 2 channels ask for 8 samples while the script holds 6. Its values are taken in
    // interleaved order and the last frame is filled with zeros.
    EXPECT_EQ(std::vector<float>(r->last_capture.begin(), r->last_capture.begin() + 8),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 0, 0}));
  }
}

TEST_F(DuplexStreamTest, OwnedAggregateLivesExactlyAsLongAsItsStream) {
  auto aggregate = AggregateDevice::create({"stream.aggregate", "tar.vik engine host", "Speakers", "Mic"});
  ASSERT_TRUE(aggregate);
  auto recorder = std::make_unique<Recorder>();
  {
    auto s = open_ok(DuplexDevice::owned(std::move(*aggregate)), std::move(recorder));
    // The 2 inputs come from Mic and the 2 outputs from Speakers; neither device could open as a
    // duplex stream alone.
    EXPECT_EQ(s.granted().input_channels, 2u);
    EXPECT_EQ(s.granted().output_channels, 2u);
    EXPECT_EQ(sim::counters().aggregates_alive, 1u);
    // Ownership went from the test to the device and on to the stream, so the end of this scope is
    // what destroys the aggregate.
    EXPECT_EQ(s.device().marker(), DuplexDevice::Marker::OwnedLive);
  }
  EXPECT_EQ(sim::counters().aggregates_alive, 0u) << "dropping the stream destroyed it";
  EXPECT_EQ(sim::counters().aggregates_destroyed, 1u);
}

}  // namespace
