// The scripted capture backend alone and under the recording surface: what it reports,
// the width of its takes, its refusals, and an input move through an InputRebuild.
#include "scripted_capture.hpp"

#include <gtest/gtest.h>

#include "recording.hpp"
#include "recording/recording_fixtures.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::capture::CaptureFault;
using teh::capture::CaptureOpened;
using teh::capture::ChannelMode;
using teh::capture::OpenRequest;
using teh::capture::ScriptedCapture;
using teh::capture::StartAnchor;
using teh::payload::Payload;

// The text of a failed result (a capture fault or a request error); empty on success.
std::string error_of(const auto& result) {
  if (result) return std::string();
  if constexpr (requires { result.error().display(); }) {
    return result.error().display();
  } else {
    return result.error().text();
  }
}

TEST(ScriptedCapture, AnswersFromItsScript) {
  auto sink = std::make_shared<teh::test_support::CollectingSink>();
  auto [backend, handle] = ScriptedCapture::create(sink);
  EXPECT_TRUE(backend->supports_test_control());
  EXPECT_TRUE(backend->supports_device_selection());
  EXPECT_FALSE(backend->supports_monitoring());
  EXPECT_FALSE(backend->supports_input_change());

  // Two channels at 48 kHz until told otherwise; the named device is only recorded.
  EXPECT_EQ(backend->open(OpenRequest{"s", "scripted:input", ChannelMode::Stereo}),
            (CaptureOpened{2, 48000}));
  EXPECT_EQ(backend->open(OpenRequest{"i", std::nullopt, ChannelMode::Input2}), (CaptureOpened{2, 48000}));
  EXPECT_EQ(backend->start("s"), (StartAnchor{0, 0, 48000, true}));
  EXPECT_EQ(backend->start("i"), (StartAnchor{0, 0, 48000, true}));
  handle.inspect([](const teh::capture::Script& script) {
    EXPECT_EQ(script.opened.at("s").device_id, "scripted:input");
    EXPECT_EQ(script.takes.at("s").width(), 2u);
    EXPECT_EQ(script.takes.at("i").width(), 1u);
    EXPECT_EQ(script.recording.size(), 2u);
  });

  // Interleaved input lands in the planes; a wrong width is refused whole.
  ASSERT_TRUE(backend->push_input("s", std::vector<float>{1, -1, 2, -2}, 2));
  EXPECT_EQ(error_of(backend->push_input("s", std::vector<float>{1, 2}, 1)),
            "recording take expects 2 interleaved channels, got 1");
  auto take = backend->stop("s");
  ASSERT_TRUE(take);
  EXPECT_EQ(take->planes(), (std::vector<std::vector<float>>{{1, 2}, {-1, -2}}));
  EXPECT_EQ(take->sample_rate(), 48000u);

  // A stopped take has left the script.
  EXPECT_EQ(error_of(backend->push_input("s", std::vector<float>{1, 2}, 2)),
            "no capture running for track s");
  EXPECT_EQ(error_of(backend->stop("s")), "recording.stop refused: no capture running for track s");
  EXPECT_EQ(error_of(backend->start("x")), "recording.start refused: no open input for track x");

  // Nothing pushed: an empty take. Closing forgets the track entirely.
  auto empty = backend->stop("i");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->frames(), 0u);
  ASSERT_TRUE(backend->start("i"));
  backend->close("i");
  EXPECT_EQ(error_of(backend->stop("i")), "recording.stop refused: no capture running for track i");
  EXPECT_EQ(error_of(backend->start("i")), "recording.start refused: no open input for track i");

  // The reported format follows the handle and adoptions; width follows the format.
  handle.set_opened(1, 44100);
  EXPECT_EQ(backend->open(OpenRequest{"m", std::nullopt, ChannelMode::Stereo}), (CaptureOpened{1, 44100}));
  ASSERT_TRUE(backend->start("m"));
  handle.inspect([](const teh::capture::Script& script) {
    EXPECT_EQ(script.takes.at("m").width(), 1u);
    EXPECT_EQ(script.takes.at("m").sample_rate(), 44100u);
  });
  backend->adopt_opened(6, 96000);
  EXPECT_EQ(backend->open(OpenRequest{"m", std::nullopt, ChannelMode::Stereo}), (CaptureOpened{6, 96000}));
  EXPECT_TRUE(sink->events().empty());
}

// Moves the input to any device it is not on, or refuses one device.
class FakeRebuild final : public teh::capture::InputRebuild {
 public:
  std::string current = "a";
  std::vector<std::string> rebuilt;
  bool is_current_input(std::string_view id) override { return id == current; }
  std::expected<CaptureOpened, CaptureFault> rebuild_input(std::string_view id) override {
    if (id == "broken") return std::unexpected(CaptureFault::open("the unit did not come back"));
    rebuilt.emplace_back(id);
    current = id;
    return CaptureOpened{4, 44100};
  }
};

TEST(ScriptedCapture, AnInputRebuildMovesTheInputForANamedDevice) {
  auto [backend, handle] = ScriptedCapture::create(nullptr);
  auto owned = std::make_unique<FakeRebuild>();
  FakeRebuild* rebuild = owned.get();
  backend->set_input_rebuild(std::move(owned));
  EXPECT_TRUE(backend->supports_input_change());

  EXPECT_EQ(backend->open(OpenRequest{"t", "a", ChannelMode::Stereo}), (CaptureOpened{2, 48000}));
  EXPECT_EQ(backend->open(OpenRequest{"t", std::nullopt, ChannelMode::Stereo}), (CaptureOpened{2, 48000}));
  EXPECT_TRUE(rebuild->rebuilt.empty());
  EXPECT_EQ(backend->open(OpenRequest{"t", "b", ChannelMode::Stereo}), (CaptureOpened{4, 44100}));
  EXPECT_EQ(rebuild->rebuilt, std::vector<std::string>{"b"});
  EXPECT_EQ(error_of(backend->open(OpenRequest{"u", "broken", ChannelMode::Stereo})),
            "the unit did not come back");
  handle.inspect([](const teh::capture::Script& script) { EXPECT_FALSE(script.opened.contains("u")); });
}

// The contract host's set-up (1 channel at 48 kHz) under the recording surface.
TEST(ScriptedCapture, UnderTheSurfaceTakesHoldExactlyTheInjectedInput) {
  auto [backend, handle] = ScriptedCapture::create(nullptr);
  handle.set_opened(1, 48000);
  teh::recording::RecordingSurface surface(std::move(backend));
  teh::sources::SourceStore store;
  const auto arm = [&](const char* track, const char* mode) {
    return teh::recording::handle_request(
        surface, store, "arm",
        Payload::array({Payload::object(
            {{"trackId", track}, {"input", Payload::object({{"kind", "device"}})}, {"channelMode", mode}})}));
  };
  ASSERT_TRUE(arm("t1", "stereo"));
  EXPECT_EQ(error_of(arm("t2", "input2")),
            "recording.arm refused: channelMode 'input2' needs an input with at least two channels");
  handle.inspect([](const teh::capture::Script& script) { EXPECT_FALSE(script.opened.contains("t2")); });

  auto started = teh::recording::handle_request(surface, store, "start",
                                                Payload::array({Payload::object({{"trackId", "t1"}})}));
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, Payload::object({{"id", "rec-1"},
                                       {"anchorPositionSeconds", 0},
                                       {"outputLatencySeconds", 0},
                                       {"outputLatencySource", "outputLatency"}}));
  EXPECT_EQ(error_of(surface.push_recording_input("rec-1", {{0.5F}, {0.25F}})),
            "recording take expects 1 interleaved channels, got 2");
  ASSERT_TRUE(surface.push_recording_input("rec-1", {std::vector<float>(480, 0.5F)}));
  ASSERT_TRUE(surface.push_recording_input("rec-1", {std::vector<float>(20, -0.5F)}));
  auto stopped = teh::recording::handle_request(surface, store, "stop", Payload::array({"rec-1"}));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, Payload::object({{"sourceId", "take-1"}, {"frameCount", 500}, {"sampleRate", 48000}}));
  // Input for a recording that has ended is an unknown recording first.
  EXPECT_EQ(error_of(surface.push_recording_input("rec-1", {{0.5F}})), "Unknown recording: rec-1");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
