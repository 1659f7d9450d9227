/*
 * Drives one connection: a loop reads messages, decodes each binary one into a frame and hands it
 * to the control or engine handler by its stream. A handler returns nothing to keep the loop
 * going, or a fault, which passes through one common exit that writes the closing frame where one
 * is due. Engine calls get a context built for that call alone, filled by the connection's
 * services and served by the engine servant, and the render program is then refreshed if the call
 * requires it. Frames leave through a single write function, so the same handlers work with or
 * without an outgoing queue.
 */
#include "link.hpp"

#include "diag.hpp"
#include "request_error.hpp"
#include "text.hpp"

namespace tarvik_engine_host::link {

using wire::EngineChannel;
using wire::WireFrame;
using wire::WireFrameType;
using wire::WireStream;

CloseFrame protocol_fault_close_frame() { return CloseFrame{kProtocolFaultCode, "protocol-fault"}; }

bool is_protocol_fault_close(const CloseFrame& frame) { return frame.code == kProtocolFaultCode; }

std::string SocketError::debug() const { return "SocketError(" + tarvik_common::diag::quoted(message) + ")"; }

// The visitor needs an overload for each alternative of the variant, so a new kind of fault does
// not compile until it has a text here.
std::string LinkFault::debug() const {
  struct Debug {
    std::string operator()(const Protocol& p) const { return "Protocol(" + p.error.debug() + ")"; }
    std::string operator()(const Socket& s) const { return "Socket(" + s.error.debug() + ")"; }
    std::string operator()(const Closed&) const { return "Closed"; }
  };
  return std::visit(Debug{}, value_);
}

// The refusal leaves would_block false, so a caller can tell it from a read that ran out of time.
std::expected<void, SocketError> MessageSocket::set_read_deadline(std::optional<std::chrono::microseconds>) {
  return std::unexpected(SocketError{"this socket has no read deadline"});
}

// ---- neighbours without objects ----------------------------------------------------

void ConnectionServices::bind(engine_servant::EngineServantContext&) {}

bool ConnectionServices::accepted_session(const Payload& request, const Payload& result) {
  return derive_edges::accepted_session(request, result);
}

Refresh ConnectionServices::after_request(const Payload& request, const Payload& result) {
  return derive_edges::after_request(request, result);
}

Refresh ConnectionServices::after_post(const Payload& request) { return derive_edges::after_post(request); }

Events ConnectionServices::refresh_program(bool) { return {}; }

namespace {

// A missing or non-string kind gives an empty string; the messages built from it then simply end
// after the colon.
std::string kind_of(const Payload& payload) {
  const Payload* kind = payload.get("kind");
  return kind != nullptr && kind->is_string() ? *kind->as_string() : std::string();
}

}  // namespace

// An error here is an answer, not a fault: handle_control turns it into an error reply and the
// connection goes on.
std::expected<std::pair<Events, Payload>, HostError> ConnectionServices::control_request(
    const clock::MonotonicClock&, timeline::Timeline&, const Payload& payload) {
  return std::unexpected(HostError::message("Unimplemented control request: " + kind_of(payload)));
}

std::expected<Events, HostError> ConnectionServices::control_post(const Payload& payload) {
  return std::unexpected(HostError::message("Unimplemented control post: " + kind_of(payload)));
}

Payload ConnectionServices::control_error_notice(const HostError& error) {
  return Payload::object({{"kind", "error"}, {"message", error.text()}});
}

// The empty outer optional means nobody took the request, which differs from a LinkFault inside
// it: handle_request then sends the render call down the ordinary servant path.
std::optional<std::expected<RenderOutcome, LinkFault>> ConnectionServices::serve_render(Connection&, std::uint64_t,
                                                                                       const Payload&) {
  return std::nullopt;
}

// ---- timeline mode -----------------------------------------------------------------

TimelineMode TimelineMode::driven(std::shared_ptr<timeline::Timeline> timeline,
                                  std::shared_ptr<outbound::Outbound> queue) {
  // split() looks at the timeline alone, so a queue passed with a null timeline is ignored and the
  // mode acts as stepped.
  TimelineMode mode;
  mode.driven_ = std::move(timeline);
  mode.queue_ = std::move(queue);
  return mode;
}

std::pair<std::shared_ptr<timeline::Timeline>, std::shared_ptr<outbound::Outbound>> TimelineMode::split() const {
  // Connections served with the same driven mode share one timeline and queue, while each stepped
  // split() creates a timeline of its own.
  if (driven_) return {driven_, queue_};
  return {std::make_shared<timeline::SteppedTimeline>(), nullptr};
}

// ---- writing -----------------------------------------------------------------------

std::optional<LinkFault> write_frame(MessageSocket& socket, outbound::Outbound* queue, const WireFrame& frame) {
  // Success with a queue means only that the frame was handed over; a socket error in sending it
  // later does not show up here.
  if (queue != nullptr) {
    queue->send(outbound::Outgoing{outbound::Outgoing::Frame{frame}});
    return std::nullopt;
  }
  const std::vector<std::uint8_t> bytes = wire::encode_frame(frame);
  if (auto sent = socket.write_binary(bytes); !sent) return LinkFault(LinkFault::Socket{sent.error()});
  return std::nullopt;
}

std::expected<PostRoute, LinkFault> post_route(const WireFrame& frame) {
  // Must come before the dereference below. A post without a channel ends the connection, whereas
  // one on the events channel is merely dropped.
  if (!frame.channel) return std::unexpected(LinkFault::protocol("post frame carries no channel"));
  return *frame.channel == EngineChannel::Events ? PostRoute::Ignore : PostRoute::Handle;
}

namespace {

WireFrame event_frame(Payload payload, WireStream stream = WireStream::Engine) {
  WireFrame frame;
  frame.payload = std::move(payload);
  frame.stream = stream;
  frame.channel = EngineChannel::Events;
  frame.frame_type = WireFrameType::Post;
  return frame;
}

// The reply repeats the request's id, which is how the peer pairs the two; no channel is set.
WireFrame reply_frame(WireStream stream, std::uint64_t id, Payload payload) {
  WireFrame frame;
  frame.id = id;
  frame.payload = std::move(payload);
  frame.stream = stream;
  frame.frame_type = WireFrameType::Res;
  return frame;
}

// The render path: the first "kind", "surface" and "method" members are the strings
// "call", "render" and "render".
bool is_render_call(const Payload& payload) {
  // An absent or non-string member counts as no match, so a malformed render call goes to the
  // servant and is answered there.
  auto is = [&](std::string_view key, std::string_view word) {
    const Payload* member = payload.get(key);
    return member != nullptr && member->is_string() && *member->as_string() == word;
  };
  return is("kind", "call") && is("surface", "render") && is("method", "render");
}

}  // namespace

// ---- connection --------------------------------------------------------------------

Connection::Connection(MessageSocket& socket, std::shared_ptr<const clock::MonotonicClock> clock,
                       std::shared_ptr<timeline::Timeline> timeline, std::shared_ptr<outbound::Outbound> queue,
                       std::unique_ptr<ConnectionServices> services)
    : socket_(socket),
      clock_(std::move(clock)),
      timeline_(std::move(timeline)),
      queue_(std::move(queue)),
      services_(services ? std::move(services) : std::make_unique<ConnectionServices>()) {}

std::optional<LinkFault> Connection::write(const WireFrame& frame) { return write_frame(socket_, queue_.get(), frame); }

std::optional<LinkFault> Connection::post_engine_events(const Events& events) {
  for (const Payload& event : events) {
    // The first failed write stops the loop, and the remaining events are not sent.
    if (auto fault = write(event_frame(event))) return fault;
  }
  return std::nullopt;
}

// Each message is handled to its end before the next is read, so calls are served in arrival
// order. Every exit goes through end().
LinkFault Connection::serve() {
  for (;;) {
    // Past the queue's byte bound the socket is not read until the writer catches up.
    if (queue_) queue_->wait_for_room();
    auto message = socket_.read();
    // would_block is not examined here: a read that gives up at a deadline ends the connection
    // like any other socket error, so no read deadline may be left set when this loop reads.
    if (!message) return end(LinkFault::Socket{message.error()});
    switch (message->kind) {
      case Message::Kind::Text:
        return end(LinkFault::protocol("engine frames are binary; a text message is a protocol fault"));
      case Message::Kind::Binary: {
        auto frame = wire::decode_frame(message->data);
        if (!frame) return end(LinkFault::Protocol{std::move(frame.error())});
        auto fault = frame->stream == WireStream::Control ? handle_control(*frame) : handle_engine(*frame);
        if (fault) return end(std::move(*fault));
        break;
      }
      case Message::Kind::Ping:
        // Without a queue the WebSocket layer has answered the ping itself.
        if (queue_) queue_->send(outbound::Outgoing{outbound::Outgoing::Pong{std::move(message->data)}});
        break;
      case Message::Kind::Pong:
      case Message::Kind::RawFrame:
        break;
      case Message::Kind::Close:
        // The flag tells end() that this protocol fault came from the peer. A close with another
        // code, or without a frame, ends as Closed.
        if (message->close && is_protocol_fault_close(*message->close)) {
          peer_protocol_fault_ = true;
          return end(LinkFault::protocol("peer closed with protocol-fault"));
        }
        return end(LinkFault::Closed{});
    }
  }
}

// The peer's flag is tested first because that case also carries a protocol fault and would
// otherwise take the second branch. Socket faults and ordinary closes write nothing. Write results
// are dropped, so the caller gets the fault that ended the connection and not a later one.
LinkFault Connection::end(LinkFault fault) {
  if (peer_protocol_fault_) {
    // Answer the peer's close: queued, or the socket's own answer flushed.
    if (queue_) {
      queue_->send(outbound::Outgoing{outbound::Outgoing::Close{protocol_fault_close_frame()}});
    } else {
      (void)socket_.flush();
    }
  } else if (fault.is_protocol()) {
    if (queue_) {
      queue_->send(outbound::Outgoing{outbound::Outgoing::Close{protocol_fault_close_frame()}});
    } else {
      (void)socket_.write_close(protocol_fault_close_frame());
    }
  }
  return fault;
}

std::optional<LinkFault> Connection::handle_engine(const WireFrame& frame) {
  switch (frame.frame_type) {
    case WireFrameType::Res:
    case WireFrameType::Err:
      return LinkFault::protocol("host received an unroutable engine frame type: " +
                                 std::string(frame.frame_type.debug()));
    case WireFrameType::Req:
      return handle_request(frame);
    case WireFrameType::Post:
      return handle_post(frame);
  }
  return std::nullopt;
}

// monitor_before must be read before the call runs. With IfMonitoringChanged, a generation of 4
// before and 5 after gives a full refresh, and 4 before and after gives none.
Events Connection::refresh(Refresh decision, std::uint64_t monitor_before) {
  switch (decision) {
    case Refresh::Full:
      return services_->refresh_program(false);
    case Refresh::ParametersOnly:
      return services_->refresh_program(true);
    case Refresh::IfMonitoringChanged:
      if (services_->monitor_generation() != monitor_before) return services_->refresh_program(false);
      return {};
  }
  return {};
}

std::optional<LinkFault> Connection::handle_request(const WireFrame& frame) {
  // Without an id no reply could be addressed, so this is a fault and not an error reply.
  if (!frame.id) return LinkFault::protocol("req without id");
  const std::uint64_t id = *frame.id;
  if (is_render_call(frame.payload)) {
    // Two levels of optional: an empty outer one means no dispatcher, so the call continues below;
    // a present one ends the request here, with or without a fault.
    if (auto done = serve_render(id, frame.payload); done.has_value()) return *done;
  }

  const std::uint64_t monitor_before = services_->monitor_generation();
  Events call_events;
  // The context holds references to call_events and the timeline, so it must not outlive this
  // call. It starts with no surfaces, device facts or share words until bind() fills them in.
  engine_servant::EngineServantContext context{services_->installer_sample_rate(), *clock_, *timeline_,
                                               call_events, {}, nullptr, {}};
  services_->bind(context);
  auto result = engine_servant::handle_request(context, frame.payload);

  // The refresh, and with it any new program, happens before anything is written.
  bool rate_moved = false;
  Events refresh_events;
  // Returns true when the rate moved, having already run a full refresh; the callers then skip
  // their own, so the program is refreshed at most once per request.
  auto follow_rate = [&] {
    const std::optional<std::uint32_t> rate = services_->follow_share_rate();
    if (!rate) return false;
    tarvik_common::diag::engine_line("the program installer followed this connection to " +
                                     tarvik_common::text::message_number(*rate) + " Hz");
    timeline_->republish_frames();
    refresh_events = services_->refresh_program(false);
    rate_moved = true;
    return true;
  };
  WireFrame reply;
  if (result) {
    if (services_->accepted_session(frame.payload, *result)) {
      // An accepted session drops the overlay and takes over the loop region before the refresh
      // below.
      services_->clear_overlay();
      // The outer optional says whether a session mirror is held; the inner one is passed on even
      // when empty, which stands for a session without a loop region.
      if (auto region = services_->session_loop_region()) timeline_->sync_loop_region(*region);
    }
    if (!follow_rate()) refresh_events = refresh(services_->after_request(frame.payload, *result), monitor_before);
    // Moves the result out, so this has to follow accepted_session and after_request, which both
    // read it.
    reply = reply_frame(WireStream::Engine, id, std::move(*result));
  } else {
    // A failed call may still have changed monitoring before it failed, so that is the one reason
    // to refresh here.
    if (!follow_rate()) refresh_events = refresh(Refresh::IfMonitoringChanged, monitor_before);
    reply = request_error::error_reply(WireStream::Engine, id, result.error());
  }

  // Write order: rate notice, the call's events, refresh events, then the reply. A peer that has
  // the reply has therefore been sent everything the call caused. A failed write returns at once,
  // skipping kit activation and the reply.
  if (rate_moved) {
    if (auto fault = write(event_frame(Payload::object({{"type", "output-sample-rate-changed"}})))) return fault;
  }
  if (auto fault = post_engine_events(call_events)) return fault;
  if (auto fault = post_engine_events(refresh_events)) return fault;
  services_->activate_kits();
  return write(reply);
}

// A post has no reply: success yields events and failure an engine error event. Unlike in a
// request, the events gathered during the call are written before the refresh runs.
std::optional<LinkFault> Connection::handle_post(const WireFrame& frame) {
  auto route = post_route(frame);
  if (!route) return route.error();
  if (*route == PostRoute::Ignore) return std::nullopt;

  const std::uint64_t monitor_before = services_->monitor_generation();
  Events call_events;
  engine_servant::EngineServantContext context{services_->installer_sample_rate(), *clock_, *timeline_,
                                               call_events, {}, nullptr, {}};
  services_->bind(context);
  auto result = engine_servant::handle_post(context, frame.payload);

  if (auto fault = post_engine_events(call_events)) return fault;
  if (result) {
    const Events refresh_events = refresh(services_->after_post(frame.payload), monitor_before);
    if (auto fault = post_engine_events(*result)) return fault;
    if (auto fault = post_engine_events(refresh_events)) return fault;
  } else {
    const Events refresh_events = refresh(Refresh::IfMonitoringChanged, monitor_before);
    // The error is written ahead of the refresh events, although the refresh has already run.
    if (auto fault = write(event_frame(request_error::engine_error_event(result.error())))) return fault;
    if (auto fault = post_engine_events(refresh_events)) return fault;
  }
  services_->activate_kits();
  return std::nullopt;
}

// nullopt: no render dispatcher; the request goes the ordinary way. Otherwise the
// outcome of the render: a fault, or nothing once the frames queued during the render
// have been handled in arrival order.
std::optional<std::optional<LinkFault>> Connection::serve_render(std::uint64_t id, const Payload& payload) {
  auto served = services_->serve_render(*this, id, payload);
  if (!served) return std::nullopt;
  if (!*served) return std::optional<LinkFault>(std::move(served->error()));
  RenderOutcome& outcome = **served;
  // Stored before the failure check, so that end() knows the peer's close even when the render
  // failed. The "or" keeps a flag set earlier.
  peer_protocol_fault_ = peer_protocol_fault_ || outcome.peer_protocol_fault;
  if (outcome.failure) return std::optional<LinkFault>(std::move(outcome.failure));
  services_->activate_kits();
  // A queued frame may itself be a render call, which comes back into this function. The first
  // fault drops the frames still waiting.
  for (const WireFrame& queued : outcome.queued) {
    auto fault = queued.stream == WireStream::Control ? handle_control(queued) : handle_engine(queued);
    if (fault) return std::optional<LinkFault>(std::move(fault));
  }
  return std::optional<LinkFault>();
}

// Control calls do not trigger a program refresh in this function. A refused request or post is
// answered with an error, and the connection stays open.
std::optional<LinkFault> Connection::handle_control(const WireFrame& frame) {
  switch (frame.frame_type) {
    case WireFrameType::Res:
    case WireFrameType::Err:
      return LinkFault::protocol("host received an unroutable control frame type: " +
                                 std::string(frame.frame_type.debug()));
    case WireFrameType::Req: {
      if (!frame.id) return LinkFault::protocol("req without id");
      auto result = services_->control_request(*clock_, *timeline_, frame.payload);
      if (!result) return write(request_error::error_reply(WireStream::Control, *frame.id, result.error()));
      // These events go out on the engine stream, ahead of the reply on the control stream.
      if (auto fault = post_engine_events(result->first)) return fault;
      return write(reply_frame(WireStream::Control, *frame.id, std::move(result->second)));
    }
    case WireFrameType::Post: {
      auto route = post_route(frame);
      if (!route) return route.error();
      if (*route == PostRoute::Ignore) return std::nullopt;
      auto result = services_->control_post(frame.payload);
      if (!result) return write(event_frame(services_->control_error_notice(result.error()), WireStream::Control));
      return post_engine_events(*result);
    }
  }
  return std::nullopt;
}

LinkFault serve_connection_full(MessageSocket& socket, std::shared_ptr<const clock::MonotonicClock> clock,
                                const TimelineMode& mode, const ConnectionConfig& config) {
  auto [timeline, queue] = mode.split();
  // The factory must see the queue before it is moved into the connection on the next line. A null
  // result makes the constructor use the default services.
  std::unique_ptr<ConnectionServices> services = config.services ? config.services(queue) : nullptr;
  Connection connection(socket, std::move(clock), std::move(timeline), std::move(queue), std::move(services));
  return connection.serve();
}

}  // namespace tarvik_engine_host::link
