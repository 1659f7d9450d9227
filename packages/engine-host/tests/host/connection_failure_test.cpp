// A failed allocation while a connection is served ends that connection alone, with one
// line, and the host goes on serving the next one: the stepped host's connection thread,
// and in audio mode the connection thread and the writer thread. The allocation probe
// makes one chosen allocation throw std::bad_alloc, as operator new does when memory is
// exhausted.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "audio.hpp"
#include "engine_host.hpp"
#include "sim_control.hpp"
#include "support/alloc_probe.hpp"
#include "support/line_capture.hpp"
#include "support/link_server.hpp"
#include "support/session_builders.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
namespace sim = tarvik_platform::coreaudio_sim;
namespace ws = tarvik_platform::websocket;
using teh::payload::Payload;
using teh::test_support::arr;
using teh::test_support::obj;
using teh::wire::WireFrame;
using teh::wire::WireFrameType;
using teh::wire::WireStream;

constexpr std::chrono::seconds kReadDeadline{60};

// A request argument of this many bytes: decoding it allocates kChosenSize bytes (the
// text and its terminator), an allocation no other step of a request makes.
constexpr std::size_t kLongText = 700'000;
constexpr std::size_t kChosenSize = kLongText + 1;

// Set on the test's own serving thread, which is the connection thread.
thread_local bool t_serving = false;

bool chosen_on_connection_thread(std::size_t size) noexcept { return t_serving && size == kChosenSize; }

std::atomic<bool> g_writer_armed{false};

bool on_armed_writer_thread() noexcept {
  if (!g_writer_armed.load(std::memory_order_acquire)) return false;
  char name[16] = {};  // the first 15 bytes of "engine-host-writer"
  return ::prctl(PR_GET_NAME, name) == 0 && std::string_view(name) == "engine-host-wri";
}

WireFrame capabilities(std::uint64_t id, Payload args = arr({})) {
  return WireFrame{id,
                   obj({{"kind", "call"},
                        {"surface", "engine"},
                        {"method", "queryCapabilities"},
                        {"args", std::move(args)}}),
                   WireStream::Engine, std::nullopt, WireFrameType::Req};
}

// The reply to `id` (events before it skipped); false when the connection ended first.
bool replied(link_test::FrameClient& client, std::uint64_t id) {
  for (;;) {
    auto frame = client.receive();
    if (!frame) return false;
    if (frame->frame_type != WireFrameType::Post && frame->id == id)
      return frame->frame_type == WireFrameType::Res;
  }
}

// Reads until the connection ends; false when a reply to `id` came instead.
bool ends_without_reply(link_test::FrameClient& client, std::uint64_t id) {
  for (;;) {
    auto frame = client.receive();
    if (!frame) return true;
    if (frame->frame_type != WireFrameType::Post && frame->id == id) return false;
  }
}

// A second connection is served as usual: it is answered, then closed by the client.
void served_normally(std::uint16_t port) {
  link_test::FrameClient second(port, kReadDeadline);
  second.send(capabilities(7));
  EXPECT_TRUE(replied(second, 7)) << "the next connection is answered";
  (void)second.connection().send_close(ws::close_code::kNormal, "");
  while (second.receive()) {
  }
}

TEST(ConnectionFailure, SteppedHostEndsTheFailedConnectionAndServesTheNext) {
  teh::test_support::LineCapture lines;
  auto listener = ws::Listener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = *listener->port();
  const auto clock = std::make_shared<const teh::clock::MonotonicClock>();
  std::thread server([&] {
    t_serving = true;
    for (int i = 0; i < 2; ++i) {
      auto stream = listener->accept();
      if (!stream) return;
      teh::serve_stepped(std::move(*stream), clock, std::nullopt, nullptr);
    }
  });
  {
    link_test::FrameClient first(port, kReadDeadline);
    first.send(capabilities(1));
    ASSERT_TRUE(replied(first, 1));
    tarvik_test::alloc_probe::FailOnce fail(&chosen_on_connection_thread);
    first.send(capabilities(2, arr({Payload(std::string(kLongText, 'x'))})));
    EXPECT_TRUE(ends_without_reply(first, 2)) << "the failed connection ends";
    EXPECT_TRUE(fail.failed());
  }
  served_normally(port);
  server.join();
  EXPECT_TRUE(lines.has("engine-host: connection ended by an exception: std::bad_alloc"));
}

// Audio mode on the simulated platform's timer driver, each connection served in turn on
// the test's serving thread; returns what serving the first one gave.
class AudioFailure : public ::testing::Test {
 protected:
  void SetUp() override { sim::configure(tarvik_platform::sim_audio::default_table(), sim::Driver::Timer); }
  void TearDown() override { sim::configure_from_environment(); }

  // Serves two connections one after the other; `first` talks to the first.
  template <class First>
  std::optional<std::expected<void, teh::audio::AudioFault>> serve_two(First&& first) {
    auto listener = ws::Listener::bind_loopback(0);
    EXPECT_TRUE(listener.has_value());
    const std::uint16_t port = *listener->port();
    const auto clock = std::make_shared<const teh::clock::MonotonicClock>();
    std::optional<std::expected<void, teh::audio::AudioFault>> served[2];
    std::thread server([&] {
      t_serving = true;
      for (auto& result : served) {
        auto stream = listener->accept();
        if (!stream) return;
        result = teh::audio::serve_audio_connection_prepared(std::move(*stream), clock, false, std::nullopt,
                                                             std::nullopt, true, std::nullopt, nullptr);
      }
    });
    first(port);
    served_normally(port);
    server.join();
    EXPECT_TRUE(served[1].has_value() && served[1]->has_value()) << "the second connection ends normally";
    return served[0];
  }
};

TEST_F(AudioFailure, ConnectionThreadEndsItsConnectionAndTheHostServesTheNext) {
  auto first = serve_two([](std::uint16_t port) {
    link_test::FrameClient client(port, kReadDeadline);
    client.send(capabilities(1));
    ASSERT_TRUE(replied(client, 1));
    tarvik_test::alloc_probe::FailOnce fail(&chosen_on_connection_thread);
    client.send(capabilities(2, arr({Payload(std::string(kLongText, 'x'))})));
    EXPECT_TRUE(ends_without_reply(client, 2)) << "the failed connection ends";
    EXPECT_TRUE(fail.failed());
  });
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().text(), "Link(Socket(SocketError(\"the connection failed: std::bad_alloc\")))");
}

TEST_F(AudioFailure, WriterThreadEndsItsConnectionAndTheHostServesTheNext) {
  teh::test_support::LineCapture lines;
  auto first = serve_two([](std::uint16_t port) {
    link_test::FrameClient client(port, kReadDeadline);
    client.send(capabilities(1));
    ASSERT_TRUE(replied(client, 1));
    tarvik_test::alloc_probe::FailOnce fail(&on_armed_writer_thread);
    g_writer_armed.store(true, std::memory_order_release);
    client.send(capabilities(2));
    EXPECT_TRUE(ends_without_reply(client, 2)) << "the writer's failure ends the connection";
    g_writer_armed.store(false, std::memory_order_release);
    EXPECT_TRUE(fail.failed());
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value()) << "the read loop ends on the shut socket";
  EXPECT_TRUE(lines.has("engine-host: the writer thread failed (std::bad_alloc); closing this connection"));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
