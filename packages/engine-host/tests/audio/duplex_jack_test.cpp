// The duplex unit on a JACK server (the dummy driver), in process: each open reads the
// server's rate and period; a period changed by another client is a device change that
// is reported and that a new selection of the same device follows.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <variant>

#include "capture_stream.hpp"
#include "duplex_audio.hpp"
#include "duplex_rebuild.hpp"
#include "instrument_mount.hpp"
#include "recording/recording_fixtures.hpp"
#include "sim_control.hpp"
#include "support/jack_server.hpp"
#include "support/line_capture.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace eh = tarvik_engine_host;
namespace sim = tarvik_platform::coreaudio_sim;
using eh::test_support::JackServer;

template <typename Done>
bool within_a_minute(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class DuplexJack : public ::testing::Test {
 protected:
  void start_platform() {
    ::setenv("TARVIK_SIM_AUDIO_DRIVER", "jack", 1);
    sim::configure_from_environment();
    ASSERT_FALSE(sim::configuration_error()) << *sim::configuration_error();
  }
  void open() {
    auto attempt = eh::duplex_audio::try_open(true, false, std::nullopt, std::nullopt,
                                              eh::instrument_mount::silent_mounter(), "jack");
    ASSERT_TRUE(std::holds_alternative<eh::duplex_audio::RunningDuplex>(attempt)) << joined();
    running_.emplace(std::move(std::get<eh::duplex_audio::RunningDuplex>(attempt)));
    session_ = eh::duplex_rebuild::SharedSession::make(
        std::move(running_->handle), running_->shape, running_->sample_rate, running_->render_channels,
        running_->wired.timeline, running_->capture.pending.signals);
    signals_ = running_->capture.pending.signals;
    auto stream = eh::capture_stream::CaptureStream::attached(running_->wired.share, sink_,
                                                              std::move(running_->capture), nullptr);
    ASSERT_TRUE(stream);
    capture_ = std::move(*stream);
  }
  void TearDown() override {
    capture_.reset();
    if (session_) (void)session_->borrow()->teardown(48000);
    session_.reset();
    running_.reset();
    ::setenv("TARVIK_SIM_AUDIO_DRIVER", "timer", 1);
    sim::configure_from_environment();
  }
  std::string joined() {
    std::string out;
    for (const auto& l : lines_.take()) out += l + "\n";
    return out;
  }
  // Callback frames the unit has delivered so far.
  std::uint64_t frames() const { return signals_->callback_frames.load(); }

  eh::test_support::LineCapture lines_;
  std::shared_ptr<eh::test_support::CollectingSink> sink_ =
      std::make_shared<eh::test_support::CollectingSink>();
  std::optional<eh::duplex_audio::RunningDuplex> running_;
  std::shared_ptr<eh::duplex_rebuild::SharedSession> session_;
  std::shared_ptr<eh::capture::CaptureSignals> signals_;
  std::unique_ptr<eh::capture_stream::CaptureStream> capture_;
};

// A server restarted at another rate and period after the platform first looked: the
// unit opens at the server's rate and period of now, and runs.
TEST_F(DuplexJack, EachOpenReadsTheServersRateAndPeriod) {
  std::optional<JackServer> server;
  server.emplace(48000, 128);
  ASSERT_TRUE(server->ok());
  start_platform();
  server.reset();
  server.emplace(44100, 256);
  ASSERT_TRUE(server->ok());
  open();
  EXPECT_EQ(running_->sample_rate, 44100u);
  EXPECT_EQ(session_->borrow()->handle()->stream.granted().frames, 256u);
  EXPECT_TRUE(within_a_minute([&] { return frames() >= 3 * 256; })) << "the unit's callbacks";
  EXPECT_EQ(frames() % 256, 0u);
}

// Another client sets the server's period: the unit's callback stops (its input is
// reported lost), the server's device takes the new period, and selecting the same
// output again opens the unit anew at it, running.
TEST_F(DuplexJack, APeriodChangeIsADeviceChangeTheSessionFollows) {
  JackServer server(48000, 128);
  ASSERT_TRUE(server.ok());
  start_platform();
  open();
  ASSERT_TRUE(within_a_minute([&] { return frames() > 0; })) << "the unit's callbacks";
  jack_status_t status{};
  jack_client_t* other = jack_client_open("tarvik-other", JackNoStartServer, &status);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(jack_set_buffer_size(other, 256), 0);
  EXPECT_TRUE(within_a_minute([&] { return signals_->input_lost.load(); })) << "the input reported lost";
  jack_client_close(other);

  eh::duplex_rebuild::DuplexOutputSelector selector(session_);
  auto again = selector.select_output("coreaudio:JackServer");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(session_->borrow()->handle()->stream.granted().frames, 256u);
  const std::uint64_t before = frames();
  EXPECT_TRUE(within_a_minute([&] { return frames() >= before + 3 * 256; }))
      << "the reopened unit's callbacks";
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
