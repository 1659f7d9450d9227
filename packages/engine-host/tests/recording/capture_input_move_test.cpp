// The attached capture stream never moves its input under a running take, whatever the
// recording surface believed about the input when it let the arm through.
#include <gtest/gtest.h>

#include "capture_stream.hpp"
#include "recording/recording_fixtures.hpp"
#include "support/program_fixtures.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::capture::CaptureFault;
using teh::capture::ChannelMode;
using teh::capture::OpenRequest;
using teh::capture_stream::CaptureStream;

// An input rebuild that believes no device is current and counts the rebuilds asked of it.
class CountingRebuild final : public teh::capture::InputRebuild {
 public:
  explicit CountingRebuild(int* rebuilds) : rebuilds_(rebuilds) {}
  bool is_current_input(std::string_view) override { return false; }
  std::expected<teh::capture::CaptureOpened, CaptureFault> rebuild_input(std::string_view) override {
    ++*rebuilds_;
    return teh::capture::CaptureOpened{2, 48000};
  }

 private:
  int* rebuilds_;
};

TEST(CaptureInputMove, NoInputRebuildWhileATakeRuns) {
  teh::test_support::DiagCapture diag;
  int rebuilds = 0;
  auto share = std::make_shared<teh::render_share::RenderShare>(48000, 2);
  auto [callback, pending] = teh::capture_stream::attach(share, 1024);
  auto s = CaptureStream::attached(share, std::make_shared<teh::test_support::CollectingSink>(),
                                   {pending, 2, 48000}, std::make_unique<CountingRebuild>(&rebuilds));
  ASSERT_TRUE(s);
  CaptureStream& stream = **s;
  ASSERT_TRUE(stream.open(OpenRequest{"t1", "coreaudio:A", ChannelMode::Stereo}));
  EXPECT_EQ(rebuilds, 1);
  ASSERT_TRUE(stream.start("t1"));  // no callback here: anchored from this thread after 500 ms

  auto refused = stream.open(OpenRequest{"t2", "coreaudio:B", ChannelMode::Stereo});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().display(),
      "recording.arm refused: track t1 is recording; moving the input device rebuilds the unit that take is "
      "being captured through \u2014 stop the recording first");
  EXPECT_EQ(rebuilds, 1);

  // Once the take has stopped, the input may move again.
  ASSERT_TRUE(stream.stop("t1"));
  ASSERT_TRUE(stream.open(OpenRequest{"t2", "coreaudio:B", ChannelMode::Stereo}));
  EXPECT_EQ(rebuilds, 2);
  diag.take();
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
