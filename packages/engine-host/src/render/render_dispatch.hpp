// The render dispatcher: runs one offline render on a worker thread while the
// connection thread keeps reading the socket, so that the page can cancel the render,
// pings are answered and progress goes out. Every other frame that arrives meanwhile is
// held and handed back to the link, which handles it after the render's reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link.hpp"
#include "payload.hpp"
#include "render_resources.hpp"
#include "wire.hpp"

namespace tarvik_engine_host::render_dispatch {

inline constexpr std::chrono::milliseconds kReadDeadline{5};
inline constexpr std::chrono::milliseconds kProgressInterval{100};
// Past either limit the socket is no longer read until the render ends.
inline constexpr std::size_t kQueueFrameLimit = 8'192;
inline constexpr std::size_t kQueueByteLimit = 4'194'304;

// Where the dispatcher's frames and pongs go: through the connection's outgoing queue
// when it has one, else written on the socket (pings were then answered by the socket).
class FrameSink {
 public:
  FrameSink(link::MessageSocket& socket, outbound::Outbound* queue) : socket_(socket), queue_(queue) {}
  // Connection thread.
  std::optional<link::LinkFault> write(const wire::WireFrame& frame) {
    return link::write_frame(socket_, queue_, frame);
  }
  // Connection thread: answers a ping (queued; nothing without a queue).
  void pong(std::vector<std::uint8_t> data);
  // The connection's outgoing queue; nullptr when frames are written on the socket.
  outbound::Outbound* queue() const { return queue_; }

 private:
  link::MessageSocket& socket_;
  outbound::Outbound* queue_;
};

// The connection thread's state while one render runs.
struct RenderWaitState {
  std::vector<wire::WireFrame> queued;  // arrival order
  std::size_t queued_bytes = 0;         // sizes of the binary messages that carried them
  std::optional<link::LinkFault> fault;
  bool peer_protocol_fault = false;
};

// Connection thread: serves one "render"/"render" request with id `id`: parses it,
// runs `render` on a worker thread with `resources` (and a token of its own), waits
// while reading the socket, answers the request, and returns the frames held meanwhile.
// The error is the failure to write the reply.
std::expected<link::RenderOutcome, link::LinkFault> serve(link::MessageSocket& socket, outbound::Outbound* queue,
                                                          std::uint64_t id, const payload::Payload& call,
                                                          const render_offline::RenderResources& resources,
                                                          const render_offline::RenderFunction& render);

// Any thread: the renderId named by a "render"/"cancel" request on the engine stream
// (its first argument when that is a string, else empty), or none for any other frame.
std::optional<std::string> cancelled_id(const wire::WireFrame& frame);

// Any thread: {"type": "render-progress", "renderId", "framesRendered", "frameCount"}.
payload::Payload progress_event(std::string_view render_id, std::uint64_t frames_rendered, std::uint64_t frame_count);

// Any thread: true for a read that found no data before the deadline.
bool would_block(const link::SocketError& error);

}  // namespace tarvik_engine_host::render_dispatch
