/*
 * Exercises opening, rendering, re-routing and tearing down a duplex audio connection against a
 * simulated CoreAudio, comparing log lines and error texts word for word. A fixture loads a device
 * table and puts the simulator on its manual driver, so audio moves when a test calls
 * render_cycle. An attempt to open yields a running duplex, a fallback or a fatal error; the
 * running handle is then moved into a SharedSession, on which the output selector and the input
 * rebuild both work. The simulator's state is shared by the whole process, so a table must be
 * configured before an attempt, and teardown restores the defaults.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <variant>

#include "driven.hpp"
#include "duplex_audio.hpp"
#include "duplex_rebuild.hpp"
#include "duplex_refusal.hpp"
#include "instrument_mount.hpp"
#include "pump.hpp"
#include "sim_control.hpp"
#include "support/line_capture.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace eh = tarvik_engine_host;
namespace sim = tarvik_platform::coreaudio_sim;
namespace table = tarvik_platform::sim_audio;
namespace cad = tarvik_coreaudio_duplex;
using eh::duplex_audio::RequestedUids;
using eh::duplex_audio::RunningDuplex;
using eh::duplex_rebuild::DuplexInputRebuild;
using eh::duplex_rebuild::DuplexOutputSelector;
using eh::duplex_rebuild::SharedSession;
using eh::duplex_refusal::DuplexRefusal;
using eh::duplex_refusal::DuplexShape;

// The one rate given here becomes the device's sample_rate; a device whose stream rates should
// disagree with it must have input_rate and output_rate set afterwards, as the Odd device does.
table::DeviceSpec spec(std::string uid, std::uint32_t in, std::uint32_t out, double rate = 48000.0) {
  table::DeviceSpec s;
  // The name has to be built before the next line moves uid away, otherwise it would be made from
  // a moved-from string.
  s.name = uid + " name";
  s.uid = std::move(uid);
  s.input_channels = in;
  s.output_channels = out;
  s.sample_rate = rate;
  return s;
}

// Fixture that starts each test on the default device table with no faults injected. A test that
// needs other devices calls configure again before its first attempt.
class Duplex : public ::testing::Test {
 protected:
  void SetUp() override { configure(table::default_table()); }
  // Faults and the manual driver live in the simulator rather than in the fixture, so they would
  // leak into the next test in this process if they were not undone here.
  void TearDown() override {
    sim::clear_faults();
    sim::configure(table::default_table(), sim::Driver::Timer);
  }
  static void configure(const table::DeviceTable& t) {
    sim::clear_faults();
    // With the manual driver no cycle runs on its own, which is what lets tests compare frame
    // counts exactly.
    sim::configure(t, sim::Driver::Manual);
  }
  // The leading true asks for duplex; passing false there gives NotDuplex without a log line. With
  // no uids the system default input and output are used, and a bank together with tone ends in
  // DuplexFatal.
  static eh::duplex_audio::TryOpen attempt(const std::optional<RequestedUids>& uids = std::nullopt, bool tone = false,
                                           const std::optional<eh::instrument_mount::PreparedBank>& bank = std::nullopt) {
    return eh::duplex_audio::try_open(true, tone, bank, uids, eh::instrument_mount::silent_mounter(), "sim");
  }
  // The handle is moved out of running, so anything needed from it, such as the latency, must be
  // read before this call. The wired and capture members stay in running and are still used by
  // tests afterwards.
  static std::shared_ptr<SharedSession> session_of(RunningDuplex& running) {
    return SharedSession::make(std::move(running.handle), running.shape, running.sample_rate,
                               running.render_channels, running.wired.timeline);
  }
  // Collects the engine-host log lines. take() returns what has gathered since the previous take,
  // so a test must drain lines it does not care about before comparing the next ones exactly.
  eh::test_support::LineCapture lines_;
};

// Begins with the parenthesis that closes the refusal reason, because the expected lines are built
// as an opening bracket, the reason, then this tail.
const std::string kFallbackTail = "); the two-stream sim path is playing and recording instead";

TEST(DuplexRefusalText, EveryCaseAndThePairingOrder) {
  const std::vector<std::pair<DuplexRefusal, std::string>> cases = {
      {DuplexRefusal::no_default_input(), "this host has no default input device"},
      {DuplexRefusal::no_default_output(), "this host has no default output device"},
      {DuplexRefusal::input_unavailable("Mic"), "the named input device UID Mic is unavailable"},
      {DuplexRefusal::output_unavailable("Spk"), "the named output device UID Spk is unavailable"},
      {DuplexRefusal::shared_uid("Twin"),
       "the selected input and output are two devices reporting one UID (Twin), which an aggregate cannot be "
       "described from"},
      {DuplexRefusal::unprepared("x"), "the duplex device could not be prepared: x"},
      {DuplexRefusal::no_sample_rate(), "the device reported no usable sample rate"},
      {DuplexRefusal::no_output_channels(), "the device reported no usable output channels"},
      {DuplexRefusal::rate_mismatch(48000, 44100), "the unit opened at 48000 Hz where the device reported 44100 Hz"},
      {DuplexRefusal::channel_mismatch(4, 2), "the unit opened 4 output channel(s) where the device reported 2"},
  };
  for (const auto& [refusal, text] : cases) EXPECT_EQ(refusal.text(), text);

  using Lookup = cad::default_devices::Lookup;
  // A lookup has three outcomes, and the pairing must keep them apart: a device was found, the
  // query worked but there is no device, or the query itself failed.
  const Lookup found = std::optional<cad::DeviceRef>(cad::DeviceRef{"A", 7});
  const Lookup missing = std::optional<cad::DeviceRef>();
  const Lookup failed = std::unexpected(cad::AggregateError::core_audio("AudioObjectGetPropertyData", -1));
  auto in = DuplexRefusal::input_unavailable("I");
  auto out = DuplexRefusal::output_unavailable("O");
  // The input side is judged first, so when both are missing the caller's input refusal is the one
  // returned. The output refusal appears only once the input has been found.
  EXPECT_EQ(eh::duplex_refusal::resolve_duplex_pair(missing, missing, in, out).error(), in);
  EXPECT_EQ(eh::duplex_refusal::resolve_duplex_pair(found, missing, in, out).error(), out);
  // A failed query does not use the caller's refusal; its own error is wrapped in the "could not
  // be prepared" text, and since it is on the input side it wins over the missing output.
  EXPECT_EQ(eh::duplex_refusal::resolve_duplex_pair(failed, missing, in, out).error().text(),
            "the duplex device could not be prepared: CoreAudio AudioObjectGetPropertyData failed (-1)");
  // The order is by side, not by severity: a missing input is reported even though the output
  // query failed outright.
  EXPECT_EQ(eh::duplex_refusal::resolve_duplex_pair(missing, failed, in, out).error(), in);
  EXPECT_TRUE(eh::duplex_refusal::resolve_duplex_pair(found, found, in, out).has_value());

  EXPECT_EQ(DuplexShape::one_device("X").text(), "one device selected for both input and output (X)");
  EXPECT_EQ(DuplexShape::aggregate("I", "O").text(), "a private aggregate of input I and output O");
  // Rates go to the nearest whole number, with a half going up: 44100.4 gives 44100 and 44100.5
  // gives 44101.
  EXPECT_EQ(eh::duplex_audio::whole_rate(44100.4), 44100u);
  EXPECT_EQ(eh::duplex_audio::whole_rate(44100.5), 44101u);
  // A rate below 1 becomes 0 instead of being rounded up to 1, so it cannot pass for a usable
  // rate.
  EXPECT_EQ(eh::duplex_audio::whole_rate(0.5), 0u);
  // Values too large for 32 bits stop at 4294967295, which is the largest unsigned 32-bit number,
  // rather than wrapping.
  EXPECT_EQ(eh::duplex_audio::whole_rate(1e12), 4294967295u);
}

// The default built-in device runs as one device with no aggregate; the capture side
// is attached with the unit's format and reports a single clock; the teardown line
// gives the latency terms.
TEST_F(Duplex, TheDefaultDeviceRunsAsOneDevice) {
  auto result = attempt();
  // The check must stop the test, since std::get on another alternative would throw.
  ASSERT_TRUE(std::holds_alternative<RunningDuplex>(result));
  auto& running = std::get<RunningDuplex>(result);
  EXPECT_EQ(lines_.take(),
            (std::vector<std::string>{
                "engine-host: duplex probed one device selected for both input and output (SimBuiltIn) at 48000 Hz, "
                "2 channel(s); the unit is not open yet",
                "engine-host: --duplex is running this connection over one device selected for both input and "
                "output (SimBuiltIn): the unit opened at 48000 Hz, 2 output channel(s), granted 128 frames"}));
  // Counts aggregates created, not those alive, so one that was built and destroyed during the
  // probe would also be caught.
  EXPECT_EQ(sim::counters().aggregates_created, 0u);
  EXPECT_EQ(running.capture.channels, 2u);
  EXPECT_EQ(running.capture.sample_rate, 48000u);
  // The signals are read before any cycle has run: the width and buffer size are already published
  // by the open itself, and width_generation stands at 1 for that first publication.
  const auto& signals = *running.capture.pending.signals;
  EXPECT_EQ(signals.input_buffer_frames.load(), 128u);
  EXPECT_EQ(signals.input_channels.load(), 2u);
  EXPECT_EQ(signals.width_generation.load(), 1u);
  EXPECT_TRUE(signals.single_clock.load());
  EXPECT_TRUE(signals.capture_started.load());
  // The sum of the four latency terms checked at teardown: 32 + 16 + 0 + 128 = 176 frames.
  EXPECT_EQ(running.handle.latency->load(), 176u);
  EXPECT_EQ(running.wired.share->channel_count(), 2);

  // One cycle reaches the capture ring through the render object.
  auto units = sim::live_units();
  ASSERT_EQ(units.size(), 1u);
  ASSERT_TRUE(sim::render_cycle(units.back(), {.frames = 128}).ran);
  // Exactly one 128-frame cycle has run, so the count shows that the capture side is driven from
  // the same callback as the output.
  EXPECT_EQ(signals.callback_frames.load(), 128u);

  auto session = session_of(running);
  const cad::LatencyTerms terms{32, 16, 0, 128};
  // The argument is the rate used to turn frames into time: 176 / 48000 is about 3.67 ms, printed
  // as 3.7.
  EXPECT_EQ(session->borrow()->teardown(48000),
            "duplex granted 128 frames, covering both directions because it is one callback; output latency 176 "
            "frames (3.7 ms) [" +
                terms.display() + "]; 0 refused block(s)");
  EXPECT_EQ(sim::counters().units_alive, 0u);
}

// An aggregate whose output device has 2 outputs and whose input device has 4: the unit
// is 6 wide, 2 channels are rendered and the other 4 are written silent.
TEST_F(Duplex, AWideAggregateRendersIntoItsFirstChannels) {
  table::DeviceTable t;
  // Input and output come from different UIDs, so an aggregate is needed. Out2 adds 2 outputs and
  // In4 adds 4, which makes the unit 6 wide, while the connection still renders just the 2 of the
  // chosen output device.
  t.devices = {spec("Out2", 0, 2), spec("In4", 2, 4)};
  t.default_input = "In4";
  t.default_output = "Out2";
  configure(t);
  // Tone mode gives the render object something audible, so that silent and rendered channels can
  // be told apart.
  auto result = attempt(std::nullopt, true);
  ASSERT_TRUE(std::holds_alternative<RunningDuplex>(result));
  auto& running = std::get<RunningDuplex>(result);
  const auto lines = lines_.take();
  // The third line is counted but not compared; the two below are the ones specific to a wide
  // aggregate.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "engine-host: duplex probed a private aggregate of input In4 and output Out2 at 48000 Hz, 2 channel(s); "
            "the unit is not open yet");
  EXPECT_EQ(lines[1],
            "engine-host: this connection renders 2 output channel(s) into a unit that is 6 wide; the extra "
            "channel(s) belong to the input device and are written silent");
  EXPECT_EQ(sim::counters().aggregates_alive, 1u);
  running.wired.share->set_playing(true);
  auto cycle = sim::render_cycle(sim::live_units().back(), {.frames = 128});
  ASSERT_TRUE(cycle.ran);
  // The unit delivers one interleaved buffer of 128 * 6 = 768 samples, so channel c of frame f
  // sits at f * 6 + c.
  ASSERT_EQ(cycle.buffers.size(), 1u);
  ASSERT_EQ(cycle.buffers[0].size(), 128u * 6);
  for (std::size_t f = 0; f < 128; ++f) {
    EXPECT_EQ(cycle.buffers[0][f * 6], cycle.buffers[0][f * 6 + 1]);
    // The extra channels must be written as zeros in every frame; leaving them untouched would
    // play whatever the buffer held out of the input device's own outputs.
    for (std::size_t c = 2; c < 6; ++c) ASSERT_EQ(cycle.buffers[0][f * 6 + c], 0.0F);
  }
  // Frame 10 of the first channel must carry signal; without this the equality check above would
  // also pass on a fully silent buffer.
  EXPECT_NE(cycle.buffers[0][6 * 10], 0.0F);
  auto session = session_of(running);
  session->borrow()->teardown(48000);
  // Teardown has to destroy the aggregate as well as the unit, as the aggregate was created for
  // this connection.
  EXPECT_EQ(sim::counters().aggregates_alive, 0u);
}

// Refusals fall back with one line and leave no aggregate, unit or attachment.
TEST_F(Duplex, RefusalsFallBackAndLeaveNothingBehind) {
  table::DeviceTable t = table::default_table();
  t.devices.push_back(spec("Mic", 2, 0));
  // Odd reports 44100.4 Hz as its device rate while both of its streams run at 48000 Hz, which
  // produces the mismatch between probe and opened unit tested below.
  t.devices.push_back(spec("Odd", 2, 2, 44100.4));
  t.devices.back().input_rate = 48000.0;
  t.devices.back().output_rate = 48000.0;
  configure(t);

  // When duplex was not asked for, the result is the same NotDuplex as for a refusal, but nothing
  // is logged.
  EXPECT_TRUE(std::holds_alternative<eh::duplex_audio::NotDuplex>(
      eh::duplex_audio::try_open(false, false, std::nullopt, std::nullopt, eh::instrument_mount::silent_mounter(),
                                 "sim")));
  EXPECT_TRUE(lines_.take().empty());

  // A requested UID that cannot be found adds a suffix saying the fallback uses the system
  // defaults. The later refusals, whose requested UIDs do exist, end at the plain tail.
  EXPECT_TRUE(std::holds_alternative<eh::duplex_audio::NotDuplex>(attempt(RequestedUids{"NoSuchMic", "SimBuiltIn"})));
  EXPECT_EQ(lines_.take(), (std::vector<std::string>{
                               "engine-host: --duplex is not running this connection (the named input device UID "
                               "NoSuchMic is unavailable" +
                               kFallbackTail +
                               ", over the system default input and output devices rather than the requested UIDs"}));
  // With both UIDs missing, the input is the one named, in line with the pairing order.
  EXPECT_TRUE(std::holds_alternative<eh::duplex_audio::NotDuplex>(attempt(RequestedUids{"NoSuchMic", "NoSuchSpk"})));
  EXPECT_NE(lines_.take().at(0).find("UID NoSuchMic is unavailable"), std::string::npos);

  // The probe rounds 44100.4 to 44100 and logs it; the unit then opens at 48000, and the two whole
  // rates are compared. This is why the refusal comes after a probe line.
  EXPECT_TRUE(std::holds_alternative<eh::duplex_audio::NotDuplex>(attempt(RequestedUids{"Odd", "Odd"})));
  EXPECT_EQ(lines_.take(),
            (std::vector<std::string>{
                "engine-host: duplex probed one device selected for both input and output (Odd) at 44100 Hz, 2 "
                "channel(s); the unit is not open yet",
                "engine-host: --duplex is not running this connection (the unit opened at 48000 Hz where the device "
                "reported 44100 Hz" +
                    kFallbackTail}));

  // An aggregate that never composes is destroyed.
  sim::set_aggregate_behaviour({sim::AggregateBehaviour::Mode::Never, 0, {}});
  EXPECT_TRUE(std::holds_alternative<eh::duplex_audio::NotDuplex>(attempt(RequestedUids{"Mic", "SimBuiltIn"})));
  EXPECT_EQ(lines_.take(), (std::vector<std::string>{
                               "engine-host: --duplex is not running this connection (the duplex device could not be "
                               "prepared: the composition did not report two subdevices" +
                               kFallbackTail}));

  // Tone mode with a bank is fatal, after the probe.
  eh::instrument_mount::PreparedBank bank;
  bank.label = "b";
  // Falling back would not help here because the two options contradict each other, so the result
  // carries a text for the caller instead of a NotDuplex.
  auto fatal = attempt(std::nullopt, true, bank);
  ASSERT_TRUE(std::holds_alternative<eh::duplex_audio::DuplexFatal>(fatal));
  EXPECT_EQ(std::get<eh::duplex_audio::DuplexFatal>(fatal).text,
            "--instrument-bank cannot be combined with --tone: the tone diagnostic renders no session at all");
  // Checked once at the end, so it covers the refused attempts above together with the fatal one.
  EXPECT_EQ(sim::counters().aggregates_alive, 0u);
  EXPECT_EQ(sim::counters().units_alive, 0u);
}

// Fixture with a duplex already running on SimBuiltIn at 48000 Hz. SimUSB has no inputs and Mic2
// has no outputs, so pairing either with SimBuiltIn forces an aggregate, and SimUSB's 44100 Hz
// forces a retune as well.
class Rebuild : public Duplex {
 protected:
  void SetUp() override {
    table::DeviceTable t = table::default_table();
    t.devices.push_back(spec("SimUSB", 0, 2, 44100.0));
    t.devices.push_back(spec("Mic2", 2, 0));
    configure(t);
    start();
  }
  // The selector and the input rebuild get the same session, so a move made through one is seen by
  // the other. A fatal assertion in here returns from start alone, but googletest then skips the
  // test body because it happened during SetUp.
  void start(const std::optional<RequestedUids>& uids = std::nullopt) {
    auto result = attempt(uids);
    ASSERT_TRUE(std::holds_alternative<RunningDuplex>(result));
    running_.emplace(std::move(std::get<RunningDuplex>(result)));
    session_ = session_of(*running_);
    selector_ = std::make_unique<DuplexOutputSelector>(session_);
    input_ = std::make_unique<DuplexInputRebuild>(session_);
    // Drops the lines from opening, so the first take in a test holds only what that test caused.
    lines_.take();
  }
  // Its handle has been moved into session_, but wired and capture remain valid for checking the
  // render object and the capture signals after a move.
  std::optional<RunningDuplex> running_;
  std::shared_ptr<SharedSession> session_;
  std::unique_ptr<DuplexOutputSelector> selector_;
  std::unique_ptr<DuplexInputRebuild> input_;
};

TEST_F(Rebuild, SelectingAnotherOutputRetunesAndMovesOverTheSameCallback) {
  // The id already in use changes nothing and says nothing.
  auto same = selector_->select_output("coreaudio:SimBuiltIn");
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(lines_.take().empty());

  auto moved = selector_->select_output("coreaudio:SimUSB");
  ASSERT_TRUE(moved.has_value()) << moved.error();
  // Both numbers describe the capture side of the new unit: 2 inputs from SimBuiltIn plus none
  // from SimUSB, at SimUSB's rate.
  EXPECT_EQ(*moved, (eh::devices::CaptureOpened{2, 44100}));
  EXPECT_EQ(lines_.take(),
            (std::vector<std::string>{
                "engine-host: this connection retuned from 48000 Hz to 44100 Hz over the same callback",
                "engine-host: devices.selectOutput moved this connection from one device selected for both input "
                "and output (SimBuiltIn) to a private aggregate of input SimBuiltIn and output SimUSB: the unit "
                "reopened at 44100 Hz with 2 render channel(s) over the same callback, granted 128 frames"}));
  EXPECT_EQ(running_->wired.share->sample_rate(), 44100u);
  // The old unit must be gone by now, or two units would be driving one callback.
  EXPECT_EQ(sim::counters().aggregates_alive, 1u);
  EXPECT_EQ(sim::live_units().size(), 1u);
  // The render object moved with the unit: a cycle still feeds the same capture ring.
  sim::render_cycle(sim::live_units().back(), {.frames = 128});
  EXPECT_EQ(running_->capture.pending.signals->callback_frames.load(), 128u);

  // Back to the default output: the aggregate goes, the previous device returns.
  ASSERT_TRUE(selector_->select_output(std::nullopt).has_value());
  EXPECT_EQ(sim::counters().aggregates_alive, 0u);
  EXPECT_EQ(session_->borrow()->shape(), DuplexShape::one_device("SimBuiltIn"));
}

// A move to a device at another rate carries the transport's position over: the pump's
// first look after the move (before the link republishes anything) reads the position
// it had before the move, in frames of the new rate, plus what the new unit has made
// heard since. Every frame is placed by hand on the manual driver, so the expectation is
// exact.
TEST_F(Rebuild, AMoveToAnotherRateKeepsTheTransportPosition) {
  namespace driven = eh::driven;
  const eh::clock::MonotonicClock clock;
  auto& wired = running_->wired;
  auto& share = *wired.share;
  driven::DrivenTimeline timeline(wired.timeline);
  driven::DrivenTick tick(wired.tick);
  eh::pump::PumpCursor cursor = eh::pump::PumpCursor::start(share);
  // Does one pump look: a newly observed frame is fed to the tick, which moves the clock, and then
  // the position is read under the timeline's lock. If the cursor has nothing new, the last
  // position is returned unchanged.
  auto observe = [&] {
    if (auto frame = cursor.observe_frame(share)) {
      tick.observe_frame(frame->first, frame->second, share.sample_rate(), clock);
    }
    std::lock_guard guard(wired.timeline->lock);
    return wired.timeline->clock.position_seconds;
  };
  // The assertion leaves only this lambda on failure; the test body itself would carry on.
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sim::render_cycle(sim::live_units().back(), {.frames = 128}).ran);
  };
  (void)timeline.play(clock);
  // 375 * 128 = 48000 frames, one second at the starting rate. The position comes out a little
  // lower because output latency is taken off, hence the bound of 0.9.
  cycles(375);
  double before = observe();
  ASSERT_GT(before, 0.9);
  // Goes down in rate, back up and down again, so each direction is covered and rounding in an
  // earlier move would show in a later one.
  const std::vector<std::pair<std::string, std::uint32_t>> moves = {
      {"coreaudio:SimUSB", 44100}, {"coreaudio:SimBuiltIn", 48000}, {"coreaudio:SimUSB", 44100}};
  for (const auto& [id, rate] : moves) {
    ASSERT_TRUE(selector_->select_output(id).has_value()) << id;
    ASSERT_EQ(share.sample_rate(), rate);
    // Taken after the move and before any new cycle, so the difference from it counts only what
    // the new unit has added.
    const std::uint64_t at_move = share.played_frames();
    cycles(8);
    // Frames played are not yet audible until the latency has passed. The 8 cycles supply 1024
    // frames, which must exceed that latency or the next assertion fails.
    const std::uint64_t heard = share.played_frames() - share.output_latency_frames();
    ASSERT_GT(heard, at_move);
    // The old position is converted to a frame of the new rate first, the newly heard frames are
    // added to it, and only then is the sum divided back into seconds.
    const double expected =
        static_cast<double>(driven::locate_target_frame(before, rate) + (heard - at_move)) / rate;
    const double after = observe();
    EXPECT_DOUBLE_EQ(after, expected) << id << " moved at " << before << " s";
    // As the link does once the request is answered; the position goes on from there.
    timeline.republish_frames();
    cycles(100);
    const double later = observe();
    EXPECT_GE(later, after) << id;
    before = later;
  }
}

TEST_F(Rebuild, RefusalsKeepTheRunningUnit) {
  struct Case {
    std::optional<std::string> id;
    std::string message;
  };
  // Removed after the fixture has opened its unit, so the running connection is unaffected and
  // only the last case, which asks for the default, runs into it.
  sim::set_default_output(std::nullopt);
  // The ids fail at different stages: the first two are not accepted as CoreAudio ids, with an
  // empty UID counting as malformed, the third is well formed but names no device, and the last
  // has no default to fall back to.
  const std::vector<Case> cases = {
      {"coreaudio:", "devices.selectOutput refused: coreaudio: is not a CoreAudio device id; this connection's audio "
                     "device is served by the coreaudio host"},
      {"jack:JackServer", "devices.selectOutput refused: jack:JackServer is not a CoreAudio device id; this "
                          "connection's audio device is served by the coreaudio host"},
      {"coreaudio:Nope", "devices.selectOutput refused: the chosen device could not be prepared (the named output "
                         "device UID Nope is unavailable); nothing was torn down and the device it already had keeps "
                         "playing"},
      {std::nullopt, "devices.selectOutput refused: this host has no default output device to fall back to"},
  };
  for (const Case& c : cases) {
    auto refused = selector_->select_output(c.id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.message);
    EXPECT_EQ(lines_.take(), (std::vector<std::string>{"engine-host: " + c.message}));
  }
  // A page id is escaped in the line, raw in the reply.
  auto odd = selector_->select_output("x\ny");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().substr(0, 25), "devices.selectOutput refu");
  EXPECT_NE(odd.error().find("x\ny"), std::string::npos);
  const auto line = lines_.take().at(0);
  EXPECT_NE(line.find("x\\ny"), std::string::npos);
  EXPECT_TRUE(session_->borrow()->has_unit());
  EXPECT_EQ(sim::live_units().size(), 1u);
}

// The chosen device fails at start: the previous device reopens over the same callback;
// when it fails too the connection is left without output until a later selection opens.
TEST_F(Rebuild, AFailedOpenRestoresThePreviousDeviceOrParksTheCallback) {
  // Failing one start hits the chosen device only; the second start, which reopens the previous
  // device, goes through.
  sim::inject_fault({.call = "AudioOutputUnitStart", .selector = 0, .status = -50, .skip = 0, .times = 1, .size = std::nullopt});
  auto restored = selector_->select_output("coreaudio:SimUSB");
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error(),
            "devices.selectOutput refused: the chosen device would not open (the duplex device could not be "
            "prepared: CoreAudio AudioOutputUnitStart failed (-50)); the previous device was reopened over the same "
            "callback and is playing again");
  // The rate must be back at 48000 too, since a share left at 44100 would no longer match the
  // reopened unit.
  EXPECT_EQ(running_->wired.share->sample_rate(), 48000u);
  EXPECT_TRUE(session_->borrow()->has_unit());
  EXPECT_EQ(sim::counters().aggregates_alive, 0u);
  lines_.take();

  // Two failures use up both starts, the chosen device's and the previous one's, so no unit is
  // left. The render object is parked in the session to be used again.
  sim::inject_fault({.call = "AudioOutputUnitStart", .selector = 0, .status = -50, .skip = 0, .times = 2, .size = std::nullopt});
  auto lost = selector_->select_output("coreaudio:SimUSB");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(),
            "devices.selectOutput failed: the chosen device would not open (the duplex device could not be "
            "prepared: CoreAudio AudioOutputUnitStart failed (-50)) and the previous device would not reopen (the "
            "duplex device could not be prepared: CoreAudio AudioOutputUnitStart failed (-50)); this connection has "
            "no output device until a later devices.selectOutput names one that opens");
  EXPECT_FALSE(session_->borrow()->has_unit());
  EXPECT_TRUE(session_->borrow()->has_parked());
  // SimBuiltIn was the input before the failure, but with no unit running no device counts as
  // current.
  EXPECT_FALSE(input_->is_current_input("coreaudio:SimBuiltIn"));
  EXPECT_EQ(sim::live_units().size(), 0u);
  EXPECT_EQ(sim::counters().aggregates_alive, 0u);

  // The next selection that opens brings the parked render object back.
  ASSERT_TRUE(selector_->select_output("coreaudio:SimBuiltIn").has_value());
  EXPECT_TRUE(session_->borrow()->has_unit());
  EXPECT_FALSE(session_->borrow()->has_parked());
  EXPECT_TRUE(input_->is_current_input("coreaudio:SimBuiltIn"));

  sim::inject_fault({.call = "AudioOutputUnitStart", .selector = 0, .status = -50, .skip = 0, .times = 2, .size = std::nullopt});
  ASSERT_FALSE(selector_->select_output("coreaudio:SimUSB").has_value());
  // With the callback parked there are no latency figures to give, so teardown reports how the
  // connection lost its output instead.
  EXPECT_EQ(session_->borrow()->teardown(48000),
            "duplex ended with no output device: the last devices.selectOutput could not be applied and the "
            "previous device would not reopen");
}

// An input rebuild keeps the output; a missing pinned output is replaced by the default.
TEST_F(Rebuild, InputRebuildsAndPinnedDevices) {
  EXPECT_TRUE(input_->is_current_input("coreaudio:SimBuiltIn"));
  // The id must carry the coreaudio: prefix; the bare UID does not match even though it names the
  // current device.
  EXPECT_FALSE(input_->is_current_input("SimBuiltIn"));
  EXPECT_FALSE(input_->is_current_input("coreaudio:Mic2"));
  auto moved = input_->rebuild_input("coreaudio:Mic2");
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  // The aggregate's input is both devices' inputs.
  EXPECT_EQ(*moved, (eh::capture::CaptureOpened{4, 48000}));
  EXPECT_EQ(lines_.take(),
            (std::vector<std::string>{
                "engine-host: recording.arm moved this connection from one device selected for both input and "
                "output (SimBuiltIn) to a private aggregate of input Mic2 and output SimBuiltIn: the unit reopened "
                "at 48000 Hz with 2 render channel(s) over the same callback, granted 128 frames"}));
  EXPECT_TRUE(input_->is_current_input("coreaudio:Mic2"));

  auto refused = input_->rebuild_input("coreaudio:Gone");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), eh::capture::CaptureFault::refused(
                                 "recording.arm refused: the chosen device could not be prepared (the named input "
                                 "device UID Gone is unavailable); nothing was torn down and the device it already "
                                 "had keeps playing"));
  lines_.take();

  // The pinned input (Mic2) goes away: an output selection takes the default input.
  sim::remove_device("Mic2");
  // SimUSB has no inputs of its own, so the move needs some input device and cannot simply drop
  // the missing one.
  ASSERT_TRUE(selector_->select_output("coreaudio:SimUSB").has_value());
  const auto lines = lines_.take();
  // The move also changes the rate, so other lines may come first; the replacement note belongs to
  // the last one.
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(
      "granted 128 frames; missing pinned input Mic2 was replaced by default input SimBuiltIn"))
      << lines.back();

  // With no default to replace it, the move is refused before anything is touched.
  sim::remove_device("SimBuiltIn");
  // SimUSB2 does not exist either, yet the error is about the input: the pinned input is settled
  // before the output is looked up. SimBuiltIn is the pinned one now because the previous move put
  // it in place of Mic2.
  auto pinned = selector_->select_output("coreaudio:SimUSB2");
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error(),
            "devices.selectOutput refused: pinned input device UID SimBuiltIn is unavailable and this host has no "
            "default input device to replace it");
}

// A borrow lasts as long as the returned object. Other tests call borrow() as a temporary, which
// gives the session back at the end of the statement.
TEST_F(Rebuild, TheSessionIsBorrowedOnceAtATime) {
  auto held = session_->try_borrow();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(session_->try_borrow().has_value());
  held.reset();
  EXPECT_TRUE(session_->try_borrow().has_value());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
