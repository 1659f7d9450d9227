/*
 * Serves one offline render on the connection thread. serve parses the request and starts a worker
 * that calls the render function and passes its result over through a promise. Meanwhile wait
 * alternates between polling the future and reading the socket with a short deadline. The two
 * threads share the cancel token and the promise, while the sink and the wait state stay with the
 * connection thread. Cancel requests are answered inside the loop, other decoded frames are kept
 * in arrival order, and the render's result is written only after the worker is joined.
 */
#include "render_dispatch.hpp"

#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <variant>

#include "diag.hpp"
#include "named_thread.hpp"
#include "request_error.hpp"

namespace tarvik_engine_host::render_dispatch {

using link::LinkFault;
using link::Message;
using payload::Payload;
using transport_clock::HostError;
using wire::EngineChannel;
using wire::WireFrame;
using wire::WireFrameType;
using wire::WireStream;

namespace {

using RenderResult = std::expected<Payload, HostError>;
using Clock = std::chrono::steady_clock;

// A reply carries the request's id and no channel; engine_event below is the reverse, with a
// channel and no id.
WireFrame engine_reply(std::uint64_t id, Payload payload) {
  return WireFrame{id, std::move(payload), WireStream::Engine, std::nullopt, WireFrameType::Res};
}

WireFrame engine_event(Payload payload) {
  return WireFrame{std::nullopt, std::move(payload), WireStream::Engine, EngineChannel::Events, WireFrameType::Post};
}

// An absent or non-string member compares false, so cancelled_id can pass the result of get
// straight in without testing it.
bool is_string(const Payload* member, std::string_view word) {
  return member != nullptr && member->is_string() && *member->as_string() == word;
}

// The worker's result once it is there: a value, or none when the worker ended without
// one. nullopt while the worker still runs.
std::optional<std::optional<RenderResult>> take_if_ready(std::future<RenderResult>& future) {
  // A future whose result was already taken counts as ended without a result, which keeps wait_for
  // from being called on a future without state.
  if (!future.valid()) return std::optional<RenderResult>();
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  try {
    // The explicit inner optional marks the outer one as filled; an error returned by the render
    // is a value here too, and only a broken promise leaves the inner one empty.
    return std::optional<RenderResult>(future.get());
  } catch (const std::future_error&) {
    return std::optional<RenderResult>();  // the worker ended without answering
  }
}

// Used once the queue is full. Its empty result means that the worker ended without answering;
// wait wraps it in a filled outer optional, so it is not mistaken for a fault.
std::optional<RenderResult> take_blocking(std::future<RenderResult>& future) {
  if (!future.valid()) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

// The wait loop: returns the worker's result when the loop saw it end (none inside when
// it ended without one); nullopt when the loop ended for another reason (`wait.fault`).
std::optional<std::optional<RenderResult>> wait(link::MessageSocket& socket, FrameSink& sink,
                                                std::future<RenderResult>& future,
                                                const render_request::RenderRequest& request,
                                                render_cancel::RenderCancelToken& token, RenderWaitState& wait) {
  // Without a deadline a quiet socket would hold the thread in read, and neither the worker's end
  // nor progress would be noticed. serve removes the deadline again after the join.
  if (auto set = socket.set_read_deadline(std::chrono::duration_cast<std::chrono::microseconds>(kReadDeadline));
      !set) {
    wait.fault = LinkFault::Socket{set.error()};
    return std::nullopt;
  }
  Clock::time_point progress_timer = Clock::now();
  std::uint64_t last_reported = 0;
  bool cancelled = false;
  for (;;) {
    // Polled before each read, so a finished render is noticed after at most one further message.
    if (auto result = take_if_ready(future)) return result;

    // The limits are tested before reading, so the byte total can pass its limit by one message:
    // at 4,194,303 bytes held, one more message is still read and kept. From then on this thread
    // only waits for the worker, so no progress goes out and no cancel is seen.
    if (wait.queued.size() >= kQueueFrameLimit || wait.queued_bytes >= kQueueByteLimit) {
      return take_blocking(future);
    }

    if (!cancelled) {
      const Clock::time_point now = Clock::now();
      if (now - progress_timer >= kProgressInterval) {
        // The timer restarts even when no event follows, so the frame count is looked at once per
        // interval at most.
        progress_timer = now;
        const std::uint64_t frames = token.frames_rendered();
        // Reports only an advance, and not the full count, because the reply itself announces the
        // end. With frame_count 48000 and 24000 last reported, 24000 and 48000 send nothing, while
        // 36000 sends an event.
        if (frames > last_reported && frames < request.frame_count) {
          if (auto fault = sink.write(engine_event(progress_event(request.render_id, frames, request.frame_count)))) {
            wait.fault = std::move(fault);
            return std::nullopt;
          }
          last_reported = frames;
        }
      }
    }

    // Past the queue's byte bound (pongs and progress of a peer that does not read)
    // the socket is not read; the render goes on.
    if (outbound::Outbound* queue = sink.queue();
        queue != nullptr && !queue->wait_for_room_for(kReadDeadline)) {
      continue;
    }
    auto message = socket.read();
    if (!message) {
      // An expired deadline is the normal idle case and only leads back to polling the future.
      if (would_block(message.error())) continue;
      wait.fault = LinkFault::Socket{std::move(message.error())};
      return std::nullopt;
    }
    switch (message->kind) {
      case Message::Kind::Text:
        wait.fault = LinkFault::protocol("engine frames are binary; a text message is a protocol fault");
        return std::nullopt;
      case Message::Kind::Binary: {
        auto frame = wire::decode_frame(message->data);
        if (!frame) {
          wait.fault = LinkFault::Protocol{std::move(frame.error())};
          return std::nullopt;
        }
        // Each cancel request gets a null reply and is not queued, but only one that names this
        // render sets the token. The loop then goes on until the worker ends, so the reply to the
        // cancel precedes the reply to the render.
        if (auto named = cancelled_id(*frame)) {
          if (*named == request.render_id) {
            token.cancel();
            cancelled = true;
          }
          if (auto fault = sink.write(engine_reply(frame->id.value_or(0), Payload(nullptr)))) {
            wait.fault = std::move(fault);
            return std::nullopt;
          }
          break;
        }
        wait.queued_bytes += message->data.size();
        wait.queued.push_back(std::move(*frame));
        break;
      }
      case Message::Kind::Ping:
        sink.pong(std::move(message->data));
        break;
      case Message::Kind::Pong:
      case Message::Kind::RawFrame:
        break;
      case Message::Kind::Close:
        if (message->close && link::is_protocol_fault_close(*message->close)) {
          wait.peer_protocol_fault = true;
          wait.fault = LinkFault::protocol("peer closed with protocol-fault");
        } else {
          wait.peer_protocol_fault = false;
          wait.fault = LinkFault::Closed{};
        }
        return std::nullopt;
    }
  }
}

}  // namespace

void FrameSink::pong(std::vector<std::uint8_t> data) {
  if (queue_ != nullptr) queue_->send(outbound::Outgoing{outbound::Outgoing::Pong{std::move(data)}});
}

std::optional<std::string> cancelled_id(const WireFrame& frame) {
  if (frame.stream != WireStream::Engine || frame.frame_type != WireFrameType::Req) return std::nullopt;
  const Payload& call = frame.payload;
  if (!call.is_object() || !is_string(call.get("kind"), "call") || !is_string(call.get("surface"), "render") ||
      !is_string(call.get("method"), "cancel")) {
    // Anything else yields none, and wait then queues the frame for the link.
    return std::nullopt;
  }
  const Payload* args = call.get("args");
  if (args != nullptr && args->is_array() && !args->as_array()->empty() && args->as_array()->front().is_string()) {
    return *args->as_array()->front().as_string();
  }
  // An empty string rather than none: a cancel without a usable name is still a cancel, so wait
  // answers it at once instead of queueing it.
  return std::string();
}

Payload progress_event(std::string_view render_id, std::uint64_t frames_rendered, std::uint64_t frame_count) {
  return Payload::object({{"type", "render-progress"},
                          {"renderId", render_id},
                          {"framesRendered", static_cast<double>(frames_rendered)},
                          {"frameCount", static_cast<double>(frame_count)}});
}

bool would_block(const link::SocketError& error) { return error.would_block; }

std::expected<link::RenderOutcome, LinkFault> serve(link::MessageSocket& socket, outbound::Outbound* queue,
                                                    std::uint64_t id, const Payload& call,
                                                    const render_offline::RenderResources& resources,
                                                    const render_offline::RenderFunction& render) {
  FrameSink sink(socket, queue);
  const Payload* args = call.get("args");
  auto request = render_request::parse(args != nullptr ? *args : Payload(payload::Undefined{}));
  if (!request) {
    // A request that does not parse is answered and counts as served; the unexpected result is
    // kept for a failed write.
    if (auto fault = sink.write(request_error::error_reply(WireStream::Engine, id, request.error()))) {
      return std::unexpected(std::move(*fault));
    }
    return link::RenderOutcome{};
  }

  auto token = render_cancel::RenderCancelToken::create();
  // This copy and the parsed request are borrowed by the worker, so both are declared ahead of
  // join_worker, whose destructor runs first and ends the worker while they still exist.
  const render_offline::RenderResources own = resources.with_cancel(token);

  // The promise lives in the worker's closure: a worker that ends without setting it
  // (a failure absorbed below) breaks it, which the wait reads as "no result".
  auto promise = std::make_shared<std::promise<RenderResult>>();
  std::future<RenderResult> future = promise->get_future();
  auto started = tarvik_common::named_thread::start(
      "tarvik-render", [promise, &render, &own, parsed = &*request]() mutable {
        try {
          promise->set_value(render(*parsed, own));
        } catch (...) {
          tarvik_common::diag::engine_line("an offline render failed inside its worker");
        }
        // Drops the worker's share at once; if no value was set and this is the last share, the
        // future becomes ready with a broken promise.
        promise.reset();
      });
  // The connection thread must give up its own share too. Otherwise a worker that failed would
  // leave the promise alive, and wait would keep polling a future that never becomes ready.
  promise.reset();
  if (!started) {
    const HostError refusal =
        HostError::message("render.render could not start its worker: " + started.error().message());
    if (auto fault = sink.write(request_error::error_reply(WireStream::Engine, id, refusal))) {
      return std::unexpected(std::move(*fault));
    }
    return link::RenderOutcome{};
  }

  // However the wait ends (an exception included), the render is cancelled and its
  // worker joined before the thread object goes.
  struct JoinWorker {
    render_cancel::RenderCancelToken& token;
    std::thread& thread;
    ~JoinWorker() {
      // Cancelling comes first, so that the join waits for the render's next check of the token
      // and not for the whole render. After the normal path the thread is already joined and the
      // join is skipped.
      token.cancel();
      if (thread.joinable()) thread.join();
    }
  } join_worker{*token, *started};

  RenderWaitState state;
  std::optional<std::optional<RenderResult>> outcome = wait(socket, sink, future, *request, *token, state);
  token->cancel();
  started->join();
  if (!outcome) outcome = take_if_ready(future);
  (void)socket.set_read_deadline(std::nullopt);

  // After a fault no reply is attempted; the frames held so far still go back together with the
  // fault.
  if (state.fault) return link::RenderOutcome{std::move(state.queued), std::move(state.fault), state.peer_protocol_fault};

  WireFrame reply;
  // Three layers are opened in turn: whether the wait saw an end, whether the worker left a
  // result, and whether that result is a payload or an error. A cancelled render takes the last
  // branch, since render returns its cancellation as an error.
  if (!outcome || !*outcome) {
    reply = request_error::error_reply(WireStream::Engine, id,
                                       HostError::message("render.render worker ended without answering"));
  } else if (**outcome) {
    reply = engine_reply(id, std::move(***outcome));
  } else {
    reply = request_error::error_reply(WireStream::Engine, id, (**outcome).error());
  }
  if (auto fault = sink.write(reply)) return std::unexpected(std::move(*fault));
  return link::RenderOutcome{std::move(state.queued), std::nullopt, state.peer_protocol_fault};
}

}  // namespace tarvik_engine_host::render_dispatch
