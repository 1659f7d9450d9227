// The render dispatcher: the worker runs while the connection reads; progress, cancel
// requests, pings, held frames, closes and the queue limit. Over real loopback
// WebSockets, plus a scripted socket where the order of reads must be exact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "render_dispatch.hpp"
#include "support/call_payload.hpp"
#include "support/link_server.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
namespace rd = teh::render_dispatch;
namespace ro = teh::render_offline;
using link_test::FrameClient;
using link_test::SteppedServer;
using teh::payload::Payload;
using teh::transport_clock::HostError;
using teh::wire::EngineChannel;
using teh::wire::WireFrame;
using teh::wire::WireFrameType;
using teh::wire::WireStream;
namespace ws = tarvik_platform::websocket;

// What the stand-in render does: report `frames` rendered, then wait until the test
// lets it finish (or the render is cancelled); optionally fail without answering.
struct Script {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> finish{false};
  // Looked at only once the waiting loop has ended, so a test that wants a quick failure sets
  // finish as well.
  std::atomic<bool> die{false};
  // Counts entries into the render function. It tells a test that the worker is running, and a
  // count of 0 proves that a request was refused before any render began.
  std::atomic<int> started{0};
};

// The returned function shares ownership of the script, so the script stays alive for as long as a
// copy of the function does, even if the test has let go of its own pointer.
ro::RenderFunction stand_in(std::shared_ptr<Script> script) {
  return [script](const teh::render_request::RenderRequest& request,
                  const ro::RenderResources& resources) -> std::expected<Payload, HostError> {
    script->started.fetch_add(1);
    resources.cancel->set_frames_rendered(script->frames.load());
    // Bounded so that a failing test cannot hang the server's destructor.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Finish takes precedence over cancel: once it is set, the loop ends without looking at the
    // cancel flag. Otherwise a cancel is noticed at the next poll, about a millisecond later.
    while (!script->finish.load() && std::chrono::steady_clock::now() < give_up) {
      if (resources.cancel->is_cancelled()) return std::unexpected(HostError::message("Render cancelled: " + request.render_id));
      resources.cancel->set_frames_rendered(script->frames.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Leaves the function by an exception instead of an error value, so the dispatcher has to
    // produce the answer itself.
    if (script->die.load()) throw std::runtime_error("the render broke");
    return Payload::object({{"renderId", request.render_id}, {"frameCount", static_cast<double>(request.frame_count)}});
  };
}

class RenderServices final : public teh::link::ConnectionServices {
 public:
  explicit RenderServices(std::shared_ptr<Script> script) : render_(stand_in(std::move(script))) {}
  std::optional<std::expected<teh::link::RenderOutcome, teh::link::LinkFault>> serve_render(
      teh::link::Connection& connection, std::uint64_t id, const Payload& payload) override {
    return rd::serve(connection.socket(), connection.queue(), id, payload,
                     ro::RenderResources::create(nullptr, nullptr, {}), render_);
  }

 private:
  ro::RenderFunction render_;
};

teh::link::ConnectionConfig config_for(std::shared_ptr<Script> script) {
  teh::link::ConnectionConfig config;
  // The services are built by a factory, and each instance it returns shares the one script. The
  // test can therefore steer the render from outside the server.
  config.services = [script](const std::shared_ptr<teh::outbound::Outbound>&) {
    return std::make_unique<RenderServices>(script);
  };
  return config;
}

using tarvik_test::call;

WireFrame req(std::uint64_t id, Payload payload) {
  return WireFrame{id, std::move(payload), WireStream::Engine, std::nullopt, WireFrameType::Req};
}

WireFrame render_req(std::uint64_t id, std::string_view render_id, double seconds = 1.0) {
  Payload request = Payload::object(
      {{"renderId", render_id},
       {"channelCount", 2.0},
       {"sampleRate", 48000.0},
       {"state", Payload::object({})},
       {"range", Payload::object({{"startSeconds", 0.0}, {"durationSeconds", seconds}})}});
  return req(id, call("render", "render", Payload::array({request})));
}

// Without an id the call carries no argument list at all, which is a different input from an empty
// or mistyped one.
WireFrame cancel_req(std::uint64_t id, std::optional<std::string_view> render_id) {
  return req(id, call("render", "cancel", render_id ? std::optional(Payload::array({*render_id})) : std::nullopt));
}

void wait_started(const Script& script, int count = 1) {
  while (script.started.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(RenderDispatch, ProgressThenResult) {
  auto script = std::make_shared<Script>();
  // Set before the request is sent, so the first progress event has a known value.
  script->frames = 4096;
  SteppedServer server(config_for(script));
  FrameClient client(server.port());
  client.send(render_req(1, "r1"));

  auto progress = client.receive();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->frame_type, WireFrameType::Post);
  EXPECT_EQ(progress->channel, EngineChannel::Events);
  // Progress belongs to no request id. A client matches it to its render by the renderId in the
  // payload.
  EXPECT_EQ(progress->id, std::nullopt);
  EXPECT_EQ(progress->payload, Payload::object({{"type", "render-progress"},
                                                {"renderId", "r1"},
                                                {"framesRendered", 4096.0},
                                                {"frameCount", 48000.0}}));
  // The next frame received has to carry 9000 already, so the test relies on the unchanged 4096
  // not being posted a second time.
  script->frames = 9000;
  auto second = client.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->payload.get("framesRendered"), Payload(9000.0));
  // The full count is never reported; the reply follows instead.
  script->frames = 48000;
  script->finish = true;
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->frame_type, WireFrameType::Res);
  EXPECT_EQ(reply->id, 1u);
  EXPECT_EQ(reply->payload, Payload::object({{"renderId", "r1"}, {"frameCount", 48000.0}}));
}

TEST(RenderDispatch, CancelRequestsAreAnsweredAtOnce) {
  auto script = std::make_shared<Script>();
  SteppedServer server(config_for(script));
  FrameClient client(server.port());
  client.send(render_req(1, "r1"));
  wait_started(*script);
  // A cancel for an unknown render still gets a null result, and the running render goes on: it
  // has to be there for the matching cancel further down.
  client.send(cancel_req(2, "other"));
  auto other = client.receive();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->frame_type, WireFrameType::Res);
  EXPECT_EQ(other->id, 2u);
  EXPECT_TRUE(other->payload.is_null());
  client.send(cancel_req(3, std::nullopt));  // names the render "" only
  auto unnamed = client.receive();
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->id, 3u);
  EXPECT_TRUE(unnamed->payload.is_null());

  client.send(cancel_req(4, "r1"));
  auto matched = client.receive();
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->id, 4u);
  EXPECT_TRUE(matched->payload.is_null());
  // Two answers come from one matching cancel, in this order: the null result for request 4, then
  // the error for request 1, which is the render itself.
  auto error = client.receive();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->frame_type, WireFrameType::Err);
  EXPECT_EQ(error->id, 1u);
  EXPECT_EQ(error->payload, Payload::object({{"message", "Render cancelled: r1"}}));
}

TEST(RenderDispatch, FramesDuringARenderAreHandledAfterItsReply) {
  auto script = std::make_shared<Script>();
  SteppedServer server(config_for(script));
  FrameClient client(server.port());
  client.send(render_req(1, "r1"));
  wait_started(*script);
  client.send(req(2, call("engine", "queryCapabilities")));
  client.send(render_req(3, "r2"));  // a second render waits for the first one
  // A ping is answered by the socket while the render runs.
  const std::vector<std::uint8_t> ping{7, 7};
  // The pong has to be the first message to arrive. Requests 2 and 3 must therefore still be held,
  // and no progress event may come first; the script's frame count stays at 0.
  ASSERT_TRUE(client.connection().send_ping(ping));
  auto pong = client.connection().read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, ws::MessageKind::Pong);
  EXPECT_EQ(pong->data, ping);
  EXPECT_EQ(script->started.load(), 1);

  // The flag stays set, so the second render finishes as soon as it starts and needs no further
  // signal.
  script->finish = true;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto frame = client.receive();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->frame_type, WireFrameType::Res);
    ids.push_back(frame->id.value_or(0));
  }
  // Held requests are answered in the order they were sent, after the render that held them up.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(RenderDispatch, RefusalsAndWorkerFailuresAreAnswered) {
  auto script = std::make_shared<Script>();
  script->finish = true;
  script->die = true;
  SteppedServer server(config_for(script));
  FrameClient client(server.port());
  client.send(render_req(1, "r1", 0.00001));
  auto refused = client.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->frame_type, WireFrameType::Err);
  EXPECT_EQ(refused->payload,
            Payload::object({{"message", "render.render range of 0.00001 s at 48000 Hz rounds to zero frames"}}));
  // The range was refused before a worker entered the render function.
  EXPECT_EQ(script->started.load(), 0);
  client.send(req(2, call("render", "render")));
  auto no_args = client.receive();
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->payload, Payload::object({{"message", "render.render requires a request object"}}));

  client.send(render_req(3, "r3"));
  auto died = client.receive();
  ASSERT_TRUE(died);
  EXPECT_EQ(died->frame_type, WireFrameType::Err);
  EXPECT_EQ(died->id, 3u);
  // The client gets a fixed message under the render's own id; the text of the exception is not
  // passed on.
  EXPECT_EQ(died->payload, Payload::object({{"message", "render.render worker ended without answering"}}));
}

TEST(RenderDispatch, ProtocolFaultCloseEndsTheRenderWithoutReply) {
  auto script = std::make_shared<Script>();
  {
    SteppedServer server(config_for(script));
    FrameClient client(server.port());
    client.send(render_req(1, "r1"));
    wait_started(*script);
    // The WebSocket standard leaves codes 4000 to 4999 to applications. The reason text matters
    // here, because it reappears in the fault that the server records.
    ASSERT_TRUE(client.connection().send_close(4000, "protocol-fault"));
    // The host answers the close and sends nothing else.
    EXPECT_FALSE(client.receive().has_value());
    ASSERT_TRUE(client.last().has_value());
    EXPECT_EQ(client.last()->kind, ws::MessageKind::Close);
    client.connection().socket().close_gracefully();
    while (server.faults().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Faults are recorded on the server's side while the test waits, so the list is polled until
    // it fills; exactly one fault may come from the close.
    ASSERT_EQ(server.faults().size(), 1u);
    EXPECT_EQ(server.faults().front(), teh::link::LinkFault::protocol("peer closed with protocol-fault"));
  }
}

// A socket that hands out scripted messages, then reports "no data" until the test
// ends; it counts reads that returned a message.
class ScriptSocket final : public teh::link::MessageSocket {
 public:
  void push(const WireFrame& frame) {
    teh::link::Message m;
    m.kind = teh::link::Message::Kind::Binary;
    // Frames are stored as encoded bytes, so the dispatcher has to decode them just as it would
    // with a real connection.
    m.data = teh::wire::encode_frame(frame);
    std::lock_guard guard(lock_);
    in_.push_back(std::move(m));
  }
  std::expected<teh::link::Message, teh::link::SocketError> read() override {
    std::unique_lock guard(lock_);
    if (in_.empty()) {
      // The lock is released before the sleep so that a push is not held up by an idle reader. The
      // error's flag is set to true, which marks it as \"nothing yet\" and not as a broken
      // connection.
      guard.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return std::unexpected(teh::link::SocketError{"timed out", true});
    }
    auto m = std::move(in_.front());
    in_.pop_front();
    // Counted only when a message is handed out; timed-out reads leave it alone. It is atomic
    // because the render function polls it while the dispatcher reads.
    delivered.fetch_add(1);
    return m;
  }
  std::expected<void, teh::link::SocketError> write_binary(std::span<const std::uint8_t> bytes) override {
    auto frame = teh::wire::decode_frame(bytes);
    if (frame) out.push_back(std::move(*frame));
    return {};
  }
  std::expected<void, teh::link::SocketError> write_close(const teh::outbound::CloseFrame&) override { return {}; }
  std::expected<void, teh::link::SocketError> flush() override { return {}; }
  std::expected<void, teh::link::SocketError> set_read_deadline(std::optional<std::chrono::microseconds> d) override {
    deadlines.push_back(d);
    return {};
  }

  std::atomic<std::size_t> delivered{0};
  // This list and the deadlines below are not covered by the lock. The test looks at them only
  // after serve has returned.
  std::vector<WireFrame> out;
  std::vector<std::optional<std::chrono::microseconds>> deadlines;

 private:
  std::mutex lock_;
  std::deque<teh::link::Message> in_;
};

TEST(RenderDispatch, AFullQueueStopsReadingUntilTheRenderEnds) {
  ScriptSocket socket;
  const WireFrame event{std::nullopt, Payload::object({}), WireStream::Engine, EngineChannel::Events,
                        WireFrameType::Post};
  // Exactly as many events as the queue may hold, so the cancel pushed next is the first message
  // beyond the limit.
  for (std::size_t i = 0; i < rd::kQueueFrameLimit; ++i) socket.push(event);
  socket.push(cancel_req(9, "r1"));  // never read while the render runs
  // The render ends once the dispatcher has read the whole queue's worth.
  ro::RenderFunction render = [&socket](const teh::render_request::RenderRequest&,
                                        const ro::RenderResources& resources) -> std::expected<Payload, HostError> {
    while (socket.delivered.load() < rd::kQueueFrameLimit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Had the dispatcher read the cancel in time, the render would fail here and the reply would
    // be an error instead of \"done\".
    if (resources.cancel->is_cancelled()) return std::unexpected(HostError::message("cancelled"));
    return Payload("done");
  };
  auto outcome = rd::serve(socket, nullptr, 1, render_req(1, "r1").payload,
                           ro::RenderResources::create(nullptr, nullptr, {}), render);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(socket.delivered.load(), rd::kQueueFrameLimit);
  // The frames read during the render are handed back to the caller in the outcome, not dropped,
  // so that they can be handled after the reply.
  EXPECT_EQ(outcome->queued.size(), rd::kQueueFrameLimit);
  EXPECT_EQ(outcome->failure, std::nullopt);
  ASSERT_EQ(socket.out.size(), 1u);
  EXPECT_EQ(socket.out[0].frame_type, WireFrameType::Res);
  EXPECT_EQ(socket.out[0].payload, Payload("done"));
  ASSERT_EQ(socket.deadlines.size(), 2u);
  // While the render runs, reads time out after 5 ms, so the dispatcher is never stuck in a read
  // when the worker has news. The second entry removes the deadline again before serve returns.
  EXPECT_EQ(socket.deadlines[0], std::chrono::microseconds(5000));
  EXPECT_EQ(socket.deadlines[1], std::nullopt);
}

TEST(RenderDispatch, CancelledIdAndProgressEvent) {
  // Three results have to be told apart: an id, an empty string for a cancel that names no render,
  // and no value for a frame that is not a cancel request.
  EXPECT_EQ(rd::cancelled_id(cancel_req(1, "a")), std::optional<std::string>("a"));
  EXPECT_EQ(rd::cancelled_id(cancel_req(1, std::nullopt)), std::optional<std::string>(""));
  // An id of the wrong type is treated like a missing one: the frame still counts as a cancel and
  // gets its answer.
  EXPECT_EQ(rd::cancelled_id(req(1, call("render", "cancel", Payload::array({3.0})))), std::optional<std::string>(""));
  EXPECT_EQ(rd::cancelled_id(req(1, call("render", "render"))), std::nullopt);
  WireFrame control = cancel_req(1, "a");
  // The payload is the same as in the first case; the stream alone disqualifies the frame. The
  // frame type does the same below.
  control.stream = WireStream::Control;
  EXPECT_EQ(rd::cancelled_id(control), std::nullopt);
  WireFrame post = cancel_req(1, "a");
  post.frame_type = WireFrameType::Post;
  EXPECT_EQ(rd::cancelled_id(post), std::nullopt);
  // Only an error of this kind lets the dispatcher go on polling; a reset connection must not be
  // mistaken for a quiet one.
  EXPECT_TRUE(rd::would_block(teh::link::SocketError{"timed out", true}));
  EXPECT_FALSE(rd::would_block(teh::link::SocketError{"reset", false}));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
