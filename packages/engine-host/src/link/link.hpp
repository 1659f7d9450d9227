// The connection link: one `Connection` per engine WebSocket connection. It reads one
// message at a time, decodes each binary message as a frame, routes it to the servant
// of its stream, refreshes the render program after calls, and writes replies and
// events in a fixed order. Everything here runs on the connection thread.
//
// Hosts without audio write every frame on the connection thread as it is produced;
// audio mode hands every frame, pong and close to the connection's outgoing queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "derive_edges.hpp"
#include "engine_servant.hpp"
#include "outbound.hpp"
#include "payload.hpp"
#include "timeline.hpp"
#include "wire.hpp"
#include "wire_error.hpp"

namespace tarvik_engine_host::link {

using outbound::CloseFrame;
using payload::Payload;
using transport_clock::Events;
using transport_clock::HostError;

// The close frame of a protocol fault: 4000 "protocol-fault".
inline constexpr std::uint16_t kProtocolFaultCode = 4000;
// Any thread: that close frame.
CloseFrame protocol_fault_close_frame();
// Any thread: true when the close code is 4000, whatever the reason text.
bool is_protocol_fault_close(const CloseFrame& frame);

// An error of the WebSocket implementation.
struct SocketError {
  std::string message;
  // The read found no data before the socket's read deadline (would block, timed out
  // or interrupted); the next read goes on where this one stopped.
  bool would_block = false;
  // "SocketError(\"...\")", escaped.
  std::string debug() const;
  bool operator==(const SocketError&) const = default;
};

// Why a connection ended.
class LinkFault {
 public:
  struct Protocol {
    wire::WireError error;
    bool operator==(const Protocol&) const = default;
  };
  struct Socket {
    SocketError error;
    bool operator==(const Socket&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  using Value = std::variant<Protocol, Socket, Closed>;

  LinkFault(Protocol v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  LinkFault(Socket v) : value_(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  LinkFault(Closed v) : value_(v) {}               // NOLINT(google-explicit-constructor)
  static LinkFault protocol(std::string message) { return Protocol{wire::WireError::protocol(std::move(message))}; }

  const Value& value() const { return value_; }
  bool is_protocol() const { return std::holds_alternative<Protocol>(value_); }
  bool is_closed() const { return std::holds_alternative<Closed>(value_); }
  // "Protocol(...)", "Socket(...)" or "Closed"; peer text is escaped.
  std::string debug() const;
  bool operator==(const LinkFault&) const = default;

 private:
  Value value_;
};

// The render dispatcher's outcome for the link: the frames that arrived during the
// render (in arrival order), its failure if it failed, and whether the peer closed with
// 4000 meanwhile.
struct RenderOutcome {
  std::vector<wire::WireFrame> queued;
  std::optional<LinkFault> failure;
  bool peer_protocol_fault = false;
};

// One WebSocket message as the link reads it.
struct Message {
  enum class Kind { Text, Binary, Ping, Pong, RawFrame, Close };
  Kind kind = Kind::Binary;
  std::vector<std::uint8_t> data;   // text, binary, ping or pong bytes
  std::optional<CloseFrame> close;  // for Close: the peer's close frame, if it had one
};

// The connection's WebSocket, borrowed for the life of the read loop.
class MessageSocket {
 public:
  virtual ~MessageSocket() = default;
  // Connection thread: the next message. A socket that answers pings and the peer's
  // close itself does so before returning the next message.
  virtual std::expected<Message, SocketError> read() = 0;
  // Connection thread: sends one binary message and flushes.
  virtual std::expected<void, SocketError> write_binary(std::span<const std::uint8_t> bytes) = 0;
  // Connection thread: sends a close frame and flushes (at most one close per side).
  virtual std::expected<void, SocketError> write_close(const CloseFrame& frame) = 0;
  // Connection thread: flushes what the socket queued itself (its answer to a close).
  virtual std::expected<void, SocketError> flush() = 0;
  // Connection thread: reads give up after `deadline` without data (none: reads block).
  // A socket without deadlines refuses.
  virtual std::expected<void, SocketError> set_read_deadline(std::optional<std::chrono::microseconds> deadline);
};

// How a call changes what the render program needs.
using derive_edges::Refresh;

class Connection;

// The connection's neighbours: the objects a connection owns besides its timeline
// (session gate, overlay, stores, recording and devices surfaces, installer, assets
// connection) and the operations the link calls on them. The defaults describe a
// connection without any of them: every surface answers as unavailable, nothing
// refreshes, the control stream knows no operation.
class ConnectionServices {
 public:
  virtual ~ConnectionServices() = default;

  // Connection thread: fills the context's surfaces, devices facts and share words
  // for one engine call.
  virtual void bind(engine_servant::EngineServantContext& context);
  virtual std::optional<std::uint32_t> installer_sample_rate() const { return std::nullopt; }
  // The recording surface's monitor generation.
  virtual std::uint64_t monitor_generation() const { return 0; }
  // derive_edges::accepted_session.
  virtual bool accepted_session(const Payload& request, const Payload& result);
  // The loop region of the session mirror when a mirror is held.
  virtual std::optional<std::optional<timeline::LoopRegion>> session_loop_region() const { return std::nullopt; }
  // ParamOverlay::clear.
  virtual void clear_overlay() {}
  // ProgramInstaller::follow_share_rate: the new rate when the device rate moved.
  virtual std::optional<std::uint32_t> follow_share_rate() { return std::nullopt; }
  // derive_edges::after_request / after_post.
  virtual Refresh after_request(const Payload& request, const Payload& result);
  virtual Refresh after_post(const Payload& request);
  // refresh_program: the refresh events.
  virtual Events refresh_program(bool parameters_only);
  // DrumKitWorker::activate when there is an installer with a drum-kit worker.
  virtual void activate_kits() {}
  // control_servant::handle_request / handle_post / error_notice.
  virtual std::expected<std::pair<Events, Payload>, HostError> control_request(const clock::MonotonicClock& clock,
                                                                                timeline::Timeline& timeline,
                                                                                const Payload& payload);
  virtual std::expected<Events, HostError> control_post(const Payload& payload);
  virtual Payload control_error_notice(const HostError& error);
  // render_dispatch::serve: answers the render itself; nullopt = no dispatcher, the
  // link answers the request as unavailable.
  virtual std::optional<std::expected<RenderOutcome, LinkFault>> serve_render(Connection& connection,
                                                                                std::uint64_t id,
                                                                                const Payload& payload);
};

// What a serving function hands to the link.
// (`host_services::connection_config` builds the engine host's own.)
struct ConnectionConfig {
  // Builds the connection's neighbours, given the optional outgoing queue; none: a
  // connection without them (`ConnectionServices` defaults).
  std::function<std::unique_ptr<ConnectionServices>(const std::shared_ptr<outbound::Outbound>&)> services;
};

// A driven timeline with its outgoing queue (audio mode), or stepped.
class TimelineMode {
 public:
  static TimelineMode stepped() { return TimelineMode(); }
  static TimelineMode driven(std::shared_ptr<timeline::Timeline> timeline, std::shared_ptr<outbound::Outbound> queue);
  // The boxed timeline and the optional outgoing queue. Stepped: a new timeline at 0,
  // stopped, without loop region, and no queue.
  std::pair<std::shared_ptr<timeline::Timeline>, std::shared_ptr<outbound::Outbound>> split() const;

 private:
  std::shared_ptr<timeline::Timeline> driven_;
  std::shared_ptr<outbound::Outbound> queue_;
};

// Connection thread: writes one frame: queued with an outgoing queue, else encoded,
// sent as one binary message and flushed.
std::optional<LinkFault> write_frame(MessageSocket& socket, outbound::Outbound* queue, const wire::WireFrame& frame);

// post_route: the channel rule of a post.
enum class PostRoute { Ignore, Handle };
// Connection thread: posts on the "events" channel are ignored, the others handled; a
// post without a channel is a protocol fault.
std::expected<PostRoute, LinkFault> post_route(const wire::WireFrame& frame);

class Connection {
 public:
  Connection(MessageSocket& socket, std::shared_ptr<const clock::MonotonicClock> clock,
             std::shared_ptr<timeline::Timeline> timeline, std::shared_ptr<outbound::Outbound> queue,
             std::unique_ptr<ConnectionServices> services);

  // Connection thread: reads until the connection ends, writes what the ending needs,
  // and returns the fault that ended it.
  LinkFault serve();

  std::optional<LinkFault> handle_engine(const wire::WireFrame& frame);
  std::optional<LinkFault> handle_control(const wire::WireFrame& frame);
  std::optional<LinkFault> post_engine_events(const Events& events);
  std::optional<LinkFault> write(const wire::WireFrame& frame);

  MessageSocket& socket() { return socket_; }
  timeline::Timeline& timeline() { return *timeline_; }
  outbound::Outbound* queue() { return queue_.get(); }
  ConnectionServices& services() { return *services_; }

 private:
  std::optional<LinkFault> handle_request(const wire::WireFrame& frame);
  std::optional<LinkFault> handle_post(const wire::WireFrame& frame);
  std::optional<std::optional<LinkFault>> serve_render(std::uint64_t id, const Payload& payload);
  Events refresh(Refresh decision, std::uint64_t monitor_before);
  LinkFault end(LinkFault fault);

  MessageSocket& socket_;
  std::shared_ptr<const clock::MonotonicClock> clock_;
  std::shared_ptr<timeline::Timeline> timeline_;
  std::shared_ptr<outbound::Outbound> queue_;
  std::unique_ptr<ConnectionServices> services_;
  bool peer_protocol_fault_ = false;
};

// Connection thread: serves one connection until it ends; returns the fault that ended it.
LinkFault serve_connection_full(MessageSocket& socket, std::shared_ptr<const clock::MonotonicClock> clock,
                                const TimelineMode& mode, const ConnectionConfig& config);

}  // namespace tarvik_engine_host::link
