// One audio-mode connection served in-process on the simulated platform's timer driver:
// a session of clips with gains, pans and fades plays through the duplex unit while
// every allocation made inside a render call is counted.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio.hpp"
#include "sim_control.hpp"
#include "support/alloc_probe.hpp"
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

Payload call(std::string_view surface, std::string_view method, Payload args) {
  return obj({{"kind", "call"}, {"surface", surface}, {"method", method}, {"args", std::move(args)}});
}

WireFrame req(std::uint64_t id, Payload payload) {
  return WireFrame{id, std::move(payload), WireStream::Engine, std::nullopt, WireFrameType::Req};
}

WireFrame post(Payload payload) {
  return WireFrame{std::nullopt, std::move(payload), WireStream::Engine, teh::wire::EngineChannel::Sync, WireFrameType::Post};
}

// A stereo source of `frames` frames of a 220 Hz sine on the left and noise-like
// values on the right.
Payload register_source(std::string_view id, std::size_t frames) {
  teh::payload::F32Array left(frames), right(frames);
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 48000.0));
    state = state * 1664525U + 1013904223U;
    right[i] = static_cast<float>(static_cast<double>(state >> 8) / 16777216.0 - 0.5);
  }
  Payload pcm = obj({{"channels", arr({Payload(std::move(left)), Payload(std::move(right))})}, {"sampleRate", 48000.0}});
  return call("sources", "register", arr({Payload(id), std::move(pcm)}));
}

// Sixteen tracks, each one clip of the source with its own gain, pan and fades.
Payload session() {
  teh::payload::Array tracks, clips;
  for (int t = 0; t < 16; ++t) {
    const std::string id = "t" + std::to_string(t);
    tracks.push_back(obj({{"id", id}, {"kind", "audio"}, {"gain", 0.05 + 0.01 * t}, {"pan", -0.8 + 0.1 * t}}));
    clips.push_back(obj({{"trackId", id},
                         {"sourceId", "s"},
                         {"startFrame", 128.0 * t},
                         {"frameCount", 96000.0},
                         {"fadeInFrames", 4800.0},
                         {"fadeOutFrames", 4800.0}}));
  }
  return call("session", "apply",
              arr({obj({{"revision", 1.0}, {"tracks", Payload(std::move(tracks))}, {"clips", Payload(std::move(clips))}})}));
}

// Frames until the reply to `id`; the engine events seen on the way are counted.
bool until_reply(link_test::FrameClient& client, std::uint64_t id, int& meters) {
  for (;;) {
    auto frame = client.receive();
    if (!frame) return false;
    if (frame->frame_type == WireFrameType::Post) {
      const Payload* type = frame->payload.get("type");
      if (type != nullptr && type->as_string() != nullptr && *type->as_string() == "track-meters") ++meters;
      continue;
    }
    if (frame->id == id) return frame->frame_type == WireFrameType::Res;
  }
}

TEST(AudioServe, PlaysASessionOnTheTimerDriverWithoutAllocatingOnTheDeviceThread) {
  sim::configure(tarvik_platform::sim_audio::default_table(), sim::Driver::Timer);
  auto listener = ws::Listener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = *listener->port();
  const auto clock = std::make_shared<const teh::clock::MonotonicClock>();

  const tarvik_test::alloc_probe::Watch render_allocs(&sim::in_render_call);
  std::optional<std::expected<void, teh::audio::AudioFault>> served;
  std::thread server([&] {
    auto stream = listener->accept();
    if (stream) {
      served = teh::audio::serve_audio_connection_prepared(std::move(*stream), clock, false, std::nullopt,
                                                           std::nullopt, true, std::nullopt, nullptr);
    }
  });
  int meters = 0;
  {
    link_test::FrameClient client(port);
    client.send(req(1, register_source("s", 96000)));
    EXPECT_TRUE(until_reply(client, 1, meters));
    client.send(req(2, session()));
    EXPECT_TRUE(until_reply(client, 2, meters));
    client.send(post(call("transport", "play", arr({}))));
    // About a second of playback, meters included, then the transport stops.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::uint64_t next = 3;
    while (std::chrono::steady_clock::now() < end) {
      client.send(req(next, call("engine", "queryCapabilities", arr({}))));
      EXPECT_TRUE(until_reply(client, next, meters));
      ++next;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    client.send(post(call("transport", "stop", arr({}))));
    client.send(req(next, call("engine", "queryCapabilities", arr({}))));
    EXPECT_TRUE(until_reply(client, next, meters));
    (void)client.connection().send_close(1000, "");
    (void)client.receive();
  }
  server.join();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->has_value()) << served->error().text();
  EXPECT_GT(meters, 10);
  EXPECT_EQ(render_allocs.counts(), tarvik_test::alloc_probe::Counts{});
  sim::configure_from_environment();
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
