// The recording surface over a backend that records what it is asked and answers as a
// test configures it: argument checks and their order, the arm steps (input moves, the
// one-device rule, re-arm, narrow inputs), takes through start, stop and disarm, input
// monitoring and its version, and test input.
#include <gtest/gtest.h>

#include <deque>

#include "recording.hpp"
#include "support/program_fixtures.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::capture::CaptureFault;
using teh::capture::CaptureOpened;
using teh::capture::ChannelMode;
using teh::capture::StartAnchor;
using teh::payload::F32Array;
using teh::payload::Payload;
using teh::recording::ActiveTake;
using teh::recording::ArmedTrack;
using teh::recording::RecordingSurface;
using teh::recording_take::TakeBuffer;

// What the fake backend was asked, in order ("open t1 dev stereo", "close t1", ...).
struct Calls {
  // Text of the logged calls, oldest first. Tests clear it after their setup, so that a comparison
  // with the whole list covers just the step being tested.
  std::vector<std::string> log;
  // Samples of the latest push_input alone, since each push replaces them. An empty vector after
  // refused pushes shows that nothing reached the backend.
  std::vector<float> pushed;
  std::uint64_t pushed_channels = 0;
};

// Answers from public fields that are read at the moment of each call, so a test can change them
// through backend_ halfway and affect the next call. The supports_ queries leave no trace in the
// log; opening, closing, adopting, starting, stopping and pushing do.
class FakeBackend final : public teh::capture::CaptureBackend {
 public:
  explicit FakeBackend(Calls& calls) : calls_(calls) {}

  bool monitoring = false;
  bool input_change = false;
  // Width and rate that a successful open reports. The rate is also used for the takes built by
  // stop.
  CaptureOpened opened{2, 48000};
  // Position and latency in frames, then the rate that turns them into seconds: 4800 / 48000 gives
  // 0.1 and 480 / 48000 gives 0.01. The last value tells whether the capture callback published
  // the anchor; false leads to a diagnostic on start.
  StartAnchor anchor{4800, 480, 48000, true};
  // Answers of the next opens and stops; an empty queue succeeds.
  std::deque<CaptureFault> open_faults;
  std::deque<CaptureFault> stop_faults;
  // Length of the take that the next successful stop returns. It is read at stop, so it may be set
  // after the recording has started.
  std::uint64_t take_frames = 0;

  void adopt_opened(std::uint64_t channels, std::uint32_t rate) override {
    calls_.log.push_back("adopt " + std::to_string(channels) + " " + std::to_string(rate));
  }
  bool supports_device_selection() const override { return true; }
  bool supports_monitoring() const override { return monitoring; }
  bool supports_input_change() const override { return input_change; }
  std::expected<CaptureOpened, CaptureFault> open(const teh::capture::OpenRequest& r) override {
    // Logged before the fault queue is looked at, so a failed open shows up in the log too. A
    // request without a device is written as "-", and the mode as its number: 0 for stereo, 1 for
    // input1, 2 for input2.
    calls_.log.push_back("open " + r.track_id + " " + r.device_id.value_or("-") + " " +
                         std::to_string(static_cast<int>(r.mode)));
    // A queued fault is used up by one open. The open after it succeeds again unless another fault
    // is waiting.
    if (!open_faults.empty()) {
      CaptureFault f = open_faults.front();
      open_faults.pop_front();
      return std::unexpected(f);
    }
    return opened;
  }
  void close(std::string_view track) override { calls_.log.push_back("close " + std::string(track)); }
  std::expected<StartAnchor, CaptureFault> start(std::string_view track) override {
    calls_.log.push_back("start " + std::string(track));
    return anchor;
  }
  std::expected<TakeBuffer, CaptureFault> stop(std::string_view track) override {
    // As in open, the call is logged even when a queued fault makes it fail.
    calls_.log.push_back("stop " + std::string(track));
    if (!stop_faults.empty()) {
      CaptureFault f = stop_faults.front();
      stop_faults.pop_front();
      return std::unexpected(f);
    }
    // The take is mono whatever width the input was opened with, so frame count and sample count
    // are the same number: take_frames of 300 gives 300 samples and a frameCount of 300.
    TakeBuffer take(1, opened.sample_rate);
    const std::vector<float> samples(take_frames, 0.5F);
    (void)take.push_interleaved(samples, 1);
    return take;
  }
  std::expected<void, CaptureFault> push_input(std::string_view track, std::span<const float> samples,
                                               std::uint64_t channels) override {
    calls_.log.push_back("push " + std::string(track));
    // The span does not own its samples, so they are copied here for the test to look at after the
    // call.
    calls_.pushed.assign(samples.begin(), samples.end());
    calls_.pushed_channels = channels;
    return {};
  }

 private:
  // Refers to the fixture's record, which must outlive this backend.
  Calls& calls_;
};

// Builds the argument list of "arm": an array holding one request object. Without a monitoring
// value the key is left out altogether, which is a different request from one that says false.
Payload arm_request(const char* track, Payload input, const char* mode, std::optional<bool> monitoring = {}) {
  Payload request = Payload::object({{"trackId", track}, {"input", std::move(input)}, {"channelMode", mode}});
  if (monitoring) {
    // The members are copied out, extended and wrapped in a new Payload, which then replaces the
    // request.
    auto object = *request.as_object();
    object.push_back({"monitoring", *monitoring});
    request = Payload(std::move(object));
  }
  return Payload::array({std::move(request)});
}

// Without an id the deviceId key is absent rather than null. The backend then logs the device as
// "-".
Payload device(std::optional<const char*> id = {}) {
  return id ? Payload::object({{"kind", "device"}, {"deviceId", *id}})
            : Payload::object({{"kind", "device"}});
}

// Drives one surface over one fake backend through the same handlers for requests and posts that
// take a method name and a payload. The surface owns the backend; the fixture keeps a plain
// pointer to configure it.
class Surface : public ::testing::Test {
 protected:
  Surface() {
    auto owned = std::make_unique<FakeBackend>(calls_);
    // The pointer has to be taken before the move on the next line, because a moved-from
    // unique_ptr is null.
    backend_ = owned.get();
    surface_.emplace(std::move(owned));
  }

  // Requests get the source store as well, since "stop" turns a finished take into a source there.
  // Posts work without it and answer with events.
  std::expected<Payload, teh::transport_clock::HostError> request(const char* method, Payload args) {
    return teh::recording::handle_request(*surface_, store_, method, args);
  }
  std::expected<teh::transport_clock::Events, teh::transport_clock::HostError> post(const char* method,
                                                                                    Payload args) {
    return teh::recording::handle_post(*surface_, method, args);
  }
  // The error text of a failed call (empty when it succeeded).
  template <class R>
  static std::string error_of(const R& result) {
    return result ? std::string() : result.error().text();
  }
  // Arms a track on a device input and expects the answer to be undefined. The ASSERT ends this
  // helper alone, not the calling test, and it keeps the dereference below from running on an
  // error.
  void arm(const char* track, std::optional<const char*> dev = {}, const char* mode = "stereo",
           std::optional<bool> monitoring = {}) {
    auto armed = request("arm", arm_request(track, device(dev), mode, monitoring));
    ASSERT_TRUE(armed) << armed.error().text();
    EXPECT_EQ(*armed, Payload(teh::payload::Undefined{}));
  }
  // Returns the new recording id, or an empty string after a failed start. ASSERT macros need a
  // function returning void, so this one uses EXPECT and guards the dereference itself.
  std::string start(const char* track) {
    auto started = request("start", Payload::array({Payload::object({{"trackId", track}})}));
    EXPECT_TRUE(started) << started.error().text();
    return started ? *started->get("id")->as_string() : std::string();
  }

  // Declared before surface_ so that it is destroyed after it: the backend inside the surface
  // holds a reference to this record.
  Calls calls_;
  // Not owned. It stays valid as long as surface_ keeps the backend it was built with.
  FakeBackend* backend_ = nullptr;
  std::optional<RecordingSurface> surface_;
  teh::sources::SourceStore store_;
};

// The cases follow the order of the checks: request, trackId, input, its kind, tab capture,
// channelMode, monitoring. A null input counts as missing, while the number 5 counts as present
// and fails one step later, on its kind.
TEST_F(Surface, ArmArgumentsAreCheckedInOrder) {
  backend_->monitoring = false;
  const Payload device_input = device("d");
  const struct {
    Payload args;
    const char* message;
  } cases[] = {
      {Payload::array({}), "recording.arm requires a RecordingArmRequest"},
      {Payload("x"), "recording.arm requires a RecordingArmRequest"},
      {Payload::array({Payload(teh::payload::Undefined{})}), "recording.arm requires a RecordingArmRequest"},
      {Payload::array({5}), "recording.arm requires a trackId"},
      {Payload::array({Payload::object({{"trackId", 7}})}), "recording.arm requires a trackId"},
      {Payload::array({Payload::object({{"trackId", "t"}})}), "recording.arm requires RecordingInput"},
      {arm_request("t", Payload(nullptr), "stereo"), "recording.arm requires RecordingInput"},
      {arm_request("t", Payload::object({}), "stereo"),
       "recording.arm requires RecordingInput.kind 'device' or 'tab'"},
      // A present input that is no object has no kind.
      {arm_request("t", Payload(5), "stereo"), "recording.arm requires RecordingInput.kind 'device' or 'tab'"},
      {arm_request("t", Payload("device"), "stereo"),
       "recording.arm requires RecordingInput.kind 'device' or 'tab'"},
      {arm_request("t", Payload::array({device_input}), "stereo"),
       "recording.arm requires RecordingInput.kind 'device' or 'tab'"},
      {arm_request("t", Payload::object({{"kind", "mic"}}), "stereo"),
       "recording.arm requires RecordingInput.kind 'device' or 'tab'"},
      {arm_request("t", Payload::object({{"kind", "tab"}}), "stereo"),
       "recording.arm refused: this engine captures no tab audio (RecordingInput.kind: 'tab')"},
      {arm_request("t", device_input, "mono"),
       "recording.arm requires channelMode 'stereo', 'input1' or 'input2'"},
      {Payload::array({Payload::object({{"trackId", "t"}, {"input", device_input}})}),
       "recording.arm requires channelMode 'stereo', 'input1' or 'input2'"},
      {arm_request("t", device_input, "input1", true),
       "recording.arm refused: this engine has no duplex monitoring path; arm with monitoring false and use "
       "the "
       "interface's own direct/hardware monitoring"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(error_of(request("arm", cases[i].args)), cases[i].message) << "case " << i;
  }
  // None of the refused requests reached the backend, so a bad argument cannot open or close an
  // input.
  EXPECT_TRUE(calls_.log.empty());
  // The two handlers do not share their methods: "disarm" is known to posts alone and "arm" to
  // requests alone. Their names are turned down even though the argument would suit neither check.
  EXPECT_EQ(error_of(request("disarm", Payload::array({"t"}))),
            "Unavailable engine method: recording.disarm");
  EXPECT_EQ(error_of(post("arm", Payload::array({"t"}))), "Unavailable engine method: recording.arm");
  // "monitoring" other than exactly true means none.
  arm("t", "d", "input1", false);
  // The version counts changes to the monitored set, and arming without monitoring adds nothing to
  // it.
  EXPECT_EQ(surface_->monitor_version(), 0u);
}

// A surface may be built with a null backend. Arguments and state are still checked first, so the
// caller gets the most specific error that applies.
TEST_F(Surface, WithoutBackendEveryCallIsUnavailableAfterItsOwnChecks) {
  RecordingSurface bare(nullptr);
  const Payload arm_args = arm_request("t", device(), "stereo");
  EXPECT_EQ(error_of(teh::recording::handle_request(bare, store_, "arm", arm_args)),
            "Unavailable engine method: recording.arm");
  // Monitoring is refused before the backend is looked at.
  EXPECT_EQ(error_of(teh::recording::handle_request(bare, store_, "arm",
                                                    arm_request("t", device(), "stereo", true))),
            "recording.arm refused: this engine has no duplex monitoring path; arm with monitoring false and "
            "use the "
            "interface's own direct/hardware monitoring");
  // Nothing can be armed without a backend, so "start" stops at the track lookup and "stop" at the
  // recording lookup, and neither gets as far as reporting the method unavailable.
  EXPECT_EQ(error_of(teh::recording::handle_request(bare, store_, "start",
                                                    Payload::array({Payload::object({{"trackId", "t"}})}))),
            "Track not armed: t");
  EXPECT_EQ(error_of(teh::recording::handle_request(bare, store_, "stop", Payload::array({"rec-1"}))),
            "Unknown recording: rec-1");
  EXPECT_EQ(error_of(bare.push_recording_input("rec-1", {{1.0F}})), "Unknown recording: rec-1");
  // Disarming a track that is not armed succeeds with no events, backend or not.
  auto disarmed = teh::recording::handle_post(bare, "disarm", Payload::array({"t"}));
  ASSERT_TRUE(disarmed);
  EXPECT_TRUE(disarmed->empty());
  EXPECT_EQ(
      error_of(teh::recording::handle_post(bare, "setInputMonitoring", Payload::array({"t", true}))),
      "recording.setInputMonitoring refused: this engine has no duplex monitoring path; use the interface's "
      "own direct/hardware monitoring");
  // Turning monitoring off needs no monitoring path, so it is accepted where turning it on was
  // refused just above.
  EXPECT_TRUE(teh::recording::handle_post(bare, "setInputMonitoring", Payload::array({"t", false})));
}

// Tracks share one input, so the check looks at takes on the whole surface and not just at the
// track being armed. It runs before the "already recording" check, which is why t1 gets two
// different errors below depending on the device it names.
TEST_F(Surface, AnInputMoveDuringATakeIsRefusedBeforeTheTrackIsFoundRecording) {
  arm("t1", "d");
  EXPECT_EQ(start("t1"), "rec-1");
  const std::string in_flight =
      "recording.arm refused: recording rec-1 is in flight on track t1; moving the input device rebuilds the "
      "unit "
      "that take is being captured through \u2014 stop the recording first";
  // Another device, or none while one is named: a move.
  EXPECT_EQ(error_of(request("arm", arm_request("t1", device("e"), "stereo"))), in_flight);
  // t2 is not recording, yet it is refused: leaving the device unnamed while "d" is in use counts
  // as a move and would disturb the take on t1.
  EXPECT_EQ(error_of(request("arm", arm_request("t2", device(), "stereo"))), in_flight);
  // The same device is no move: the track itself is found recording.
  EXPECT_EQ(error_of(request("arm", arm_request("t1", device("d"), "stereo"))),
            "Track already recording: t1");
  EXPECT_EQ(error_of(request("start", Payload::array({Payload::object({{"trackId", "t1"}})}))),
            "Track already recording: t1");
  // The refusal text can also be built directly from a recording id and a track, and must match
  // what "arm" answers.
  EXPECT_EQ(teh::recording::arm_take_refusal("rec-1", "t1"), in_flight);
}

// The device in use is a property of the surface, set by arming and kept while a track is armed. A
// second track may join on the same device; a different or unnamed one is refused unless the
// backend supports input change.
TEST_F(Surface, OneInputDevicePerConnectionUnlessTheBackendCanMoveIt) {
  const std::string one_device =
      "recording.arm refused: this engine opens one input device per connection and is already capturing "
      "from a "
      "different device; disarm every track first";
  arm("t1", "a");
  EXPECT_EQ(error_of(request("arm", arm_request("t2", device("b"), "stereo"))), one_device);
  EXPECT_EQ(error_of(request("arm", arm_request("t2", device(), "stereo"))), one_device);
  arm("t2", "a");
  // Re-arming the only armed track elsewhere is fine: it is closed and reopened.
  ASSERT_TRUE(post("disarm", Payload::array({"t2"})));
  // Cleared after t2 is disarmed, so the log compared below holds the re-arm alone.
  calls_.log.clear();
  arm("t1", "b");
  // The old capture is closed before the new one is opened. With t1 as the sole armed track, no
  // other track is left on device "a" to conflict with "b".
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"close t1", "open t1 b 0"}));
  EXPECT_EQ(surface_->input_device(), "b");

  // A backend that moves the input lets another track name another device.
  backend_->input_change = true;
  arm("t2", "c");
  EXPECT_EQ(surface_->input_device(), "c");
  // The last disarm forgets the device.
  ASSERT_TRUE(post("disarm", Payload::array({"t1"})));
  // t2 is still armed, so the device is remembered although t1, the track that was armed first, is
  // gone.
  EXPECT_EQ(surface_->input_device(), "c");
  ASSERT_TRUE(post("disarm", Payload::array({"t2"})));
  EXPECT_EQ(surface_->input_device(), std::nullopt);
}

// Re-arming closes the running capture before it opens the next, so a failed open has no earlier
// state to fall back on. The track must therefore leave the armed set, or a later start would act
// on a closed capture.
TEST_F(Surface, AFailedOpenLeavesAReArmedTrackUnarmedAndClosed) {
  arm("t1", "a", "stereo");
  calls_.log.clear();
  backend_->open_faults.push_back(CaptureFault::open("the device vanished"));
  EXPECT_EQ(error_of(request("arm", arm_request("t1", device("a"), "input1"))), "the device vanished");
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"close t1", "open t1 a 1"}));
  EXPECT_FALSE(surface_->armed().contains("t1"));
  // This kind of fault carries no text from the test; the surface's error supplies the wording.
  backend_->open_faults.push_back(CaptureFault(CaptureFault::NoInputDevice{}));
  EXPECT_EQ(error_of(request("arm", arm_request("t1", device(), "input1"))), "No default audio input device");
}

// The width of an input is known once it has been opened, so these checks come after the open.
// Stereo on one channel is accepted with a diagnostic, input1 is accepted silently, and input2 is
// refused.
TEST_F(Surface, NarrowInputsGiveAMonoTakeOrRefuseInput2) {
  teh::test_support::DiagCapture diag;
  backend_->opened = CaptureOpened{1, 48000};
  // The line break in the track id is there to show that diagnostics escape it, which keeps the
  // message on one line. The armed set keeps the id unescaped.
  arm("t\n1", {}, "stereo");
  EXPECT_EQ(diag.take(),
            (std::vector<std::string>{
                "[engine-host] recording.arm: track t\\n1 asked for stereo capture and the input opened 1 "
                "channel(s); the take will be mono"}));
  // The mode stays as requested while the channel count is the real one, so the request is not
  // lost if the input is later reopened wider.
  EXPECT_EQ(surface_->armed().at("t\n1"), (ArmedTrack{1, ChannelMode::Stereo}));

  calls_.log.clear();
  EXPECT_EQ(error_of(request("arm", arm_request("t2", device(), "input2"))),
            "recording.arm refused: channelMode 'input2' needs an input with at least two channels");
  // The open succeeded before the width was found too small, so the surface has to close it again;
  // otherwise a capture would run for a track that is not armed.
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"open t2 - 2", "close t2"}));
  EXPECT_FALSE(surface_->armed().contains("t2"));
  arm("t3", {}, "input1");
  // Taking the diagnostics also empties them, so the earlier mono message does not show up again
  // here.
  EXPECT_TRUE(diag.take().empty());

  // A wider reopen reaches every other armed track.
  backend_->opened = CaptureOpened{4, 48000};
  arm("t4", {}, "input2");
  // This track was armed with one channel. Arming t4 reported four, and the tracks armed earlier
  // take over that width.
  EXPECT_EQ(surface_->armed().at("t\n1").channels, 4u);
  EXPECT_EQ(surface_->armed().at("t3").channels, 4u);
}

// Follows one armed track through three recordings. Stopping leaves the track armed, so the next
// start needs no new "arm".
TEST_F(Surface, TakesRunFromStartToStopAndBecomeSources) {
  teh::test_support::DiagCapture diag;
  arm("t1");
  auto started = request("start", Payload::array({Payload::object({{"trackId", "t1"}})}));
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, Payload::object({{"id", "rec-1"},
                                       {"anchorPositionSeconds", 0.1},
                                       {"outputLatencySeconds", 0.01},
                                       {"outputLatencySource", "outputLatency"}}));
  EXPECT_TRUE(diag.take().empty());

  backend_->take_frames = 300;
  auto stopped = request("stop", Payload::array({"rec-1"}));
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(*stopped, Payload::object({{"sourceId", "take-1"}, {"frameCount", 300}, {"sampleRate", 48000}}));
  ASSERT_NE(store_.find("take-1"), nullptr);
  EXPECT_EQ(store_.find("take-1")->frames, 300u);
  // A successful stop forgets the id, so one take cannot be collected twice.
  EXPECT_EQ(error_of(request("stop", Payload::array({"rec-1"}))), "Unknown recording: rec-1");
  EXPECT_EQ(error_of(request("stop", Payload::array({}))), "recording.stop requires a RecordingId");
  EXPECT_EQ(error_of(request("stop", Payload::array({1}))), "recording.stop requires a RecordingId");

  // An anchor the callback did not publish says so; a zero rate counts as 1.
  backend_->anchor = StartAnchor{3, 1, 0, false};
  started = request("start", Payload::array({Payload::object({{"trackId", "t1"}})}));
  ASSERT_TRUE(started);
  EXPECT_EQ(*started->get("id"), Payload("rec-2"));
  // With the zero rate taken as 1, position 3 becomes 3 / 1 = 3 seconds instead of a division by
  // zero.
  EXPECT_EQ(*started->get("anchorPositionSeconds"), Payload(3));
  EXPECT_EQ(diag.take(),
            (std::vector<std::string>{
                "[engine-host] recording.start: track t1 anchored from the control thread; the capture "
                "callback did not publish within the anchor timeout"}));

  // A failed backend stop still ends the recording; ids are never reused.
  backend_->stop_faults.push_back(
      CaptureFault::refused("recording.stop refused: no capture running for track t1"));
  // The backend's own error text is passed on to the caller. The id is dropped all the same, as
  // the next call shows, so the track can be started again.
  EXPECT_EQ(error_of(request("stop", Payload::array({"rec-2"}))),
            "recording.stop refused: no capture running for track t1");
  EXPECT_EQ(error_of(request("stop", Payload::array({"rec-2"}))), "Unknown recording: rec-2");
  EXPECT_EQ(start("t1"), "rec-3");
  ASSERT_TRUE(request("stop", Payload::array({"rec-3"})));
  // Recordings and sources are numbered apart. rec-2 failed and left no source, so the take of
  // rec-3 is the second one stored.
  EXPECT_NE(store_.find("take-2"), nullptr);
  EXPECT_EQ(error_of(request("start", Payload::array({Payload::object({{"trackId", "t9"}})}))),
            "Track not armed: t9");
  EXPECT_EQ(error_of(request("start", Payload::array({}))), "recording.start requires a RecordingRequest");
  EXPECT_EQ(error_of(request("start", Payload::array({Payload::object({})}))),
            "recording.start requires a trackId");
}

// Disarming a recording track first ends its capture and keeps the take, so a later "stop" with
// the recording id can still fetch it. If the flush fails there is nothing to keep, and the post
// still succeeds.
TEST_F(Surface, DisarmFlushesTakesForStopAndSendsOneZeroMeterFrame) {
  teh::test_support::DiagCapture diag;
  arm("t1");
  arm("t2");
  start("t1");
  start("t2");
  backend_->take_frames = 10;
  calls_.log.clear();
  auto events = post("disarm", Payload::array({"t1"}));
  ASSERT_TRUE(events);
  EXPECT_EQ(
      *events,
      (teh::transport_clock::Events{Payload::object(
          {{"type", "input-meters"},
           {"frames", Payload::array({Payload::object(
                          {{"trackId", "t1"}, {"peakL", 0}, {"peakR", 0}, {"rmsL", 0}, {"rmsR", 0}})})}})}));
  // The stop has to come before the close, while the capture that holds the take still exists.
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"stop t1", "close t1"}));
  // The flushed rec-1 no longer counts as active even though its take is still waiting to be
  // collected; t2 goes on recording undisturbed.
  EXPECT_EQ(surface_->active_take(), (ActiveTake{"rec-2", "t2"}));
  // A second disarm finds nothing armed: no events, no backend call.
  calls_.log.clear();
  events = post("disarm", Payload::array({"t1"}));
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  EXPECT_TRUE(calls_.log.empty());
  // The flushed take is collected by "stop", once.
  auto stopped = request("stop", Payload::array({"rec-1"}));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, Payload::object({{"sourceId", "take-1"}, {"frameCount", 10}, {"sampleRate", 48000}}));
  EXPECT_EQ(error_of(request("stop", Payload::array({"rec-1"}))), "Unknown recording: rec-1");

  // A take that cannot be flushed is reported and gone.
  backend_->stop_faults.push_back(
      CaptureFault::refused("recording take expects 2 interleaved channels, got 1"));
  ASSERT_TRUE(post("disarm", Payload::array({"t2"})));
  EXPECT_EQ(diag.take(),
            (std::vector<std::string>{
                "[engine-host] recording.disarm: track t2 was recording and its take could not be "
                "flushed: recording take expects 2 interleaved channels, got 1"}));
  // Unlike rec-1, this recording left no take behind, so its id is unknown at the first "stop".
  // The failure is found in the diagnostics alone.
  EXPECT_EQ(error_of(request("stop", Payload::array({"rec-2"}))), "Unknown recording: rec-2");
  EXPECT_EQ(error_of(post("disarm", Payload::array({}))), "recording.disarm requires a trackId");
  EXPECT_EQ(error_of(post("disarm", Payload::array({3}))), "recording.disarm requires a trackId");
}

// Ids are compared as text and not by their number. Ten recordings are needed to tell the two
// apart, since the order differs from rec-10 onwards.
TEST_F(Surface, ActiveTakeIsTheBytewiseSmallestRecordingId) {
  std::vector<std::string> tracks;
  for (int i = 1; i <= 10; ++i) tracks.push_back("t" + std::to_string(i));
  for (const std::string& t : tracks) arm(t.c_str());
  EXPECT_EQ(surface_->active_take(), std::nullopt);
  for (const std::string& t : tracks) start(t.c_str());
  // Leaves rec-2 and rec-10 running. rec-1 has to go as well, because it is a prefix of rec-10 and
  // would sort before it.
  for (int i : {1, 3, 4, 5, 6, 7, 8, 9}) {
    ASSERT_TRUE(request("stop", Payload::array({"rec-" + std::to_string(i)})));
  }
  // At the fifth character '1' is less than '2', so "rec-10" comes before "rec-2". A numeric
  // comparison would pick rec-2.
  EXPECT_EQ(surface_->active_take(), (ActiveTake{"rec-10", "t10"}));
}

// The version goes up once for each real change of the monitored set, so a reader can compare
// versions to see whether the set needs to be read again. The test counts it from 0 to 7.
TEST_F(Surface, MonitoringFollowsArmDisarmAndThePostAndRaisesTheVersion) {
  backend_->monitoring = true;
  // Writes each entry as track:channels:mode, so "a:2:2" is track a with two channels in mode
  // input2.
  const auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : surface_->monitors().set.entries()) {
      out.push_back(e.track_id + ":" + std::to_string(e.channels) + ":" +
                    std::to_string(static_cast<int>(e.mode)));
    }
    return out;
  };
  EXPECT_EQ(surface_->monitor_version(), 0u);
  arm("b", {}, "stereo", true);
  arm("a", {}, "input2", true);
  // The entries come back ordered by track id: b was armed first, yet a is listed first.
  EXPECT_EQ(entries(), (std::vector<std::string>{"a:2:2", "b:2:0"}));
  EXPECT_EQ(surface_->monitor_version(), 2u);

  // Unarmed tracks are left alone; an unchanged entry changes nothing.
  ASSERT_TRUE(post("setInputMonitoring", Payload::array({"zz", true})));
  ASSERT_TRUE(post("setInputMonitoring", Payload::array({"a", true})));
  EXPECT_EQ(surface_->monitor_version(), 2u);
  // The string "yes" is not the boolean true, so it switches monitoring off, just as false would.
  auto off = post("setInputMonitoring", Payload::array({"a", "yes"}));
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->empty());
  EXPECT_EQ(entries(), (std::vector<std::string>{"b:2:0"}));
  EXPECT_EQ(surface_->monitor_version(), 3u);
  EXPECT_EQ(error_of(post("setInputMonitoring", Payload::array({}))),
            "recording.setInputMonitoring requires a trackId");

  // The reopened input's width reaches the armed tracks and their entries.
  calls_.log.clear();
  // The new width is passed on to the backend and to the armed tracks, including a, which is armed
  // but no longer monitored. The one entry that changes raises the version from 3 to 4.
  surface_->adopt_capture_opened(1, 44100);
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"adopt 1 44100"}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"b:1:0"}));
  EXPECT_EQ(surface_->armed().at("a").channels, 1u);
  EXPECT_EQ(surface_->monitor_version(), 4u);

  // Re-arm without monitoring, then disarm: each removal is one change.
  backend_->opened = CaptureOpened{1, 44100};
  arm("b", {}, "input1");
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(surface_->monitor_version(), 5u);
  arm("b", {}, "input1", true);
  ASSERT_TRUE(post("disarm", Payload::array({"b"})));
  EXPECT_TRUE(entries().empty());
  // Arming with monitoring adds the entry and makes it 6; the disarm removes it and makes it 7.
  EXPECT_EQ(surface_->monitor_version(), 7u);

  // Support is asked for at the time of the post, so switching it off now refuses a track that was
  // armed while monitoring was available.
  backend_->monitoring = false;
  EXPECT_EQ(
      error_of(post("setInputMonitoring", Payload::array({"a", true}))),
      "recording.setInputMonitoring refused: this engine has no duplex monitoring path; use the interface's "
      "own direct/hardware monitoring");
}

// Test input is addressed by recording id and given as one array per channel. The surface checks
// the shape, interleaves the samples and hands them to the backend under the track's name.
TEST_F(Surface, TestInputIsCheckedAndInterleaved) {
  arm("t1");
  const std::string id = start("t1");
  const struct {
    std::string id;
    std::vector<F32Array> channels;
    const char* message;
  } refused[] = {
      {"rec-9", {{1.0F}}, "Unknown recording: rec-9"},
      {id, {}, "recordingInput requires one or more non-empty channels"},
      {id, {{1.0F}, {}}, "recordingInput requires one or more non-empty channels"},
      {id, {{1.0F, 2.0F}, {3.0F}}, "recordingInput channels must have equal lengths"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(error_of(surface_->push_recording_input(r.id, r.channels)), r.message);
  EXPECT_TRUE(calls_.pushed.empty());

  ASSERT_TRUE(surface_->push_recording_input(id, {{1.0F, 2.0F, 3.0F}, {-1.0F, -2.0F, -3.0F}}));
  // One sample of each channel per frame: the first frame is 1 and -1, the second 2 and -2, the
  // third 3 and -3.
  EXPECT_EQ(calls_.pushed, (std::vector<float>{1.0F, -1.0F, 2.0F, -2.0F, 3.0F, -3.0F}));
  EXPECT_EQ(calls_.pushed_channels, 2u);
  EXPECT_EQ(calls_.log.back(), "push t1");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
