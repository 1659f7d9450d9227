// The "assets" surface through the connection link: a stepped connection's call reaches
// the assets servant through the engine servant's hook, its own change comes back once
// as an event before the reply, and another registered connection hears of it through
// its outgoing queue.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "asset_library.hpp"
#include "assets_connection.hpp"
#include "assets_servant.hpp"
#include "support/session_wiring.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
using teh::payload::Payload;
using teh::wire::EngineChannel;
using teh::wire::WireFrame;
using teh::wire::WireFrameType;
using teh::wire::WireStream;

// A connection whose only neighbour is its assets connection.
class AssetsServices final : public teh::link::ConnectionServices {
 public:
  // Keeps its own share of the library and opens the assets connection on the outgoing queue that
  // the link passes in.
  AssetsServices(std::shared_ptr<teh::asset_library::AssetLibrary> library,
                 const std::shared_ptr<teh::outbound::Outbound>& queue)
      : assets_(teh::assets_connection::AssetsConnection::open(std::move(library), queue)) {}

  // The hook captures this, so it may only be called while this object is alive.
  void bind(teh::engine_servant::EngineServantContext& context) override {
    context.surfaces.assets_request = [this](teh::transport_clock::Events& events, std::string_view method,
                                             const Payload& args) {
      return teh::assets_servant::handle_request(assets_, events, method, args);
    };
  }

 private:
  teh::assets_connection::AssetsConnection assets_;
};

// Wraps a call in the engine stream's request envelope. The id comes back on the response, which
// is how the test pairs replies with calls.
WireFrame request(std::uint64_t id, const char* method, Payload args) {
  WireFrame f;
  f.id = id;
  f.stream = WireStream::Engine;
  f.frame_type = WireFrameType::Req;
  f.payload = Payload::object(
      {{"kind", "call"}, {"surface", "assets"}, {"method", method}, {"args", std::move(args)}});
  return f;
}

TEST(AssetsOverTheWire, ChangeReachesTheCallerOnceAndOtherConnectionsThroughTheirQueues) {
  tarvik_test::TempDir tmp;
  auto library = teh::asset_library::AssetLibrary::open(tmp.path());
  ASSERT_TRUE(library.has_value());
  // Another live connection with an outgoing queue (as in audio mode).
  auto other_queue = std::make_shared<teh::outbound::Outbound>(1024);
  // Opened on the same library before the save is served, so it is already registered when the
  // change is announced.
  auto other = teh::assets_connection::AssetsConnection::open(*library, other_queue);

  tarvik_test::MemorySocket socket;
  const Payload asset = Payload::object({{"kind", "soundfont"}, {"id", "bank"}, {"name", "Bank"}});
  // Both requests are queued before serving starts, and the link then runs until the socket has
  // nothing more to give, which is why the fault checked below is an ordinary close.
  socket.push(request(1, "save", Payload::array({asset, Payload(teh::payload::Bytes{1, 2, 3})})));
  // The kind in upper case is refused, so the second call ends in an error frame and shows that a
  // failed call does not end the connection.
  socket.push(request(2, "list", Payload::array({"SOUNDFONT"})));
  teh::link::ConnectionConfig config;
  // Captures the local library by reference, which is fine because the serve call returns before
  // the test does.
  config.services = [&](const std::shared_ptr<teh::outbound::Outbound>& queue) {
    return std::make_unique<AssetsServices>(*library, queue);
  };
  auto clock = std::make_shared<const teh::clock::MonotonicClock>();
  const auto fault =
      teh::link::serve_connection_full(socket, clock, teh::link::TimelineMode::stepped(), config);
  EXPECT_TRUE(fault.is_closed()) << fault.debug();

  const Payload changed = Payload::object({{"type", "assets-changed"}, {"kind", "soundfont"}});
  // Exactly three frames: the event, the reply to the save and the error for the list. A fourth
  // would mean that the caller had also been sent its own change through its queue.
  ASSERT_EQ(socket.out.size(), 3u);
  EXPECT_EQ(socket.out[0].frame_type, WireFrameType::Post);
  EXPECT_EQ(socket.out[0].channel, EngineChannel::Events);
  EXPECT_EQ(socket.out[0].payload, changed);
  EXPECT_EQ(socket.out[1].frame_type, WireFrameType::Res);
  EXPECT_EQ(socket.out[1].id, 1u);
  EXPECT_EQ(socket.out[1].payload, Payload(nullptr));
  EXPECT_EQ(socket.out[2].frame_type, WireFrameType::Err);
  EXPECT_EQ(socket.out[2].id, 2u);

  // Closed first so that the blocking take returns even if no event was queued. An event queued
  // before the close is still handed out.
  other_queue->close();
  const auto batch = other_queue->take_blocking();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(std::get<teh::outbound::Outgoing::Event>(batch[0].value).payload, changed);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
