// Connections of one stepped server served at once, each on its own thread: they share
// only the engine clock; a protocol fault on one leaves the others serving.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/link_server.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace link_test;
using tarvik_engine_host::payload::Payload;
using tarvik_engine_host::wire::EngineChannel;
using tarvik_engine_host::wire::WireFrameType;
using tarvik_engine_host::wire::WireStream;

TEST(LinkConcurrency, ConnectionsServeIndependently) {
  SteppedServer server;
  constexpr int kClients = 4;
  constexpr int kRounds = 40;
  // Each thread writes only its own int, so the counts need no lock. In closed_with_4000 only
  // client 0 writes: vector<bool> packs its elements together, so writes from several threads
  // would race.
  std::vector<int> answered(kClients, 0);
  std::vector<bool> closed_with_4000(kClients, false);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, c] {
      FrameClient client(server.port());
      for (int i = 1; i <= kRounds; ++i) {
        // Client 0 breaks the protocol in round 20 of 40, while the others are likely still busy,
        // and then leaves.
        if (c == 0 && i == kRounds / 2) {
          client.send_text("not a frame");
          (void)client.receive();
          closed_with_4000[c] = client.last() && client.last()->close_code == std::optional<std::uint16_t>(4000);
          return;
        }
        client.send(WireFrame{std::nullopt,
                              Payload::object({{"kind", "call"}, {"surface", "transport"}, {"method", "play"}}),
                              WireStream::Engine, EngineChannel::Sync, WireFrameType::Post});
        client.send(WireFrame{static_cast<std::uint64_t>(i),
                              Payload::object({{"kind", "call"}, {"surface", "engine"}, {"method", "clockProbe"}}),
                              WireStream::Engine, std::nullopt, WireFrameType::Req});
        // A round brings three frames: two events from play and the probe's response, recognised
        // by type and id in whatever order they come. A missing frame ends the client, and its
        // count stays below 40.
        for (int k = 0; k < 3; ++k) {
          auto frame = client.receive();
          if (!frame) return;
          if (frame->frame_type == WireFrameType::Res && frame->id == static_cast<std::uint64_t>(i)) ++answered[c];
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(closed_with_4000[0]);
  for (int c = 1; c < kClients; ++c) EXPECT_EQ(answered[c], kRounds) << "client " << c;
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
