// Audio-mode serving of one connection. The connection thread performs the WebSocket
// handshake under a deadline and then only reads and serves; a dedicated thread,
// "engine-host-writer", drains the connection's outgoing queue and alone writes to the
// socket (on a duplicated descriptor with a 5 s write timeout). Pongs and the
// protocol-fault close travel through the queue like every frame, so they leave after
// what was queued before them.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "clock.hpp"
#include "driven.hpp"
#include "link.hpp"
#include "outbound.hpp"
#include "websocket.hpp"

namespace tarvik_engine_host::writer {

inline constexpr std::chrono::seconds kHandshakeTimeout{5};
inline constexpr std::chrono::seconds kWriteTimeout{5};
// A frame is written whole within kWriteTimeout plus its size at this rate (bytes per
// second, 1 MiB/s): a page that reads slower, however steadily, ends its connection as
// a page that stops reading does.
inline constexpr double kSlowestReadRate = 1'048'576.0;
inline constexpr std::string_view kWriterThreadName = "engine-host-writer";

// Any thread: the reading side's WebSocket settings: the engine host's limits (messages
// and frames up to 269,484,032 bytes, buffers of 131,072 bytes, masked client frames
// only) in passive mode: the reader answers nothing itself.
tarvik_platform::websocket::Settings reader_settings();

// Connection thread: the server handshake on `stream` with the origin guard, every read
// bounded by now + `timeout`. A client that has not completed its request by then ends
// as Closed (a normal end, no fault line); other failures (refusals included) are Socket
// faults with the layer's text. The socket is closed on every failure. On success reads
// block without limit.
std::expected<tarvik_platform::websocket::Connection, link::LinkFault> accept_with_deadline(
    tarvik_platform::websocket::Socket stream, std::chrono::nanoseconds timeout);

// Writer thread: the reaction to a failed write: closes the queue and shuts the socket
// down both ways (which also ends the connection thread's blocking read).
void fail(tarvik_platform::websocket::Writer& writer_socket, outbound::Outbound& queue);

// The time one frame may take to be written whole, on both sides of every engine
// host connection: kWriteTimeout plus its payload at kSlowestReadRate.
inline constexpr tarvik_platform::websocket::FrameTime kFrameTime{kWriteTimeout, kSlowestReadRate};

// Writer thread: the body of "engine-host-writer": sends every batch of the queue in
// order until the queue is closed and drained, then one close without a status code
// (skipped when a close already went out); ends at the first failed write, and a frame
// not written whole within kFrameTime fails as a write does. After each batch the
// queue hears that its bytes are gone (Outbound::batch_done).
void write_loop(outbound::Outbound& queue, tarvik_platform::websocket::Writer& writer_socket);

// Connection thread: serves one audio-mode connection on the accepted `stream` until
// it ends and returns the fault that ended it (Closed for the peer's plain close). The
// link's timeline is a `DrivenTimeline` over `driven`, its queue `driven`'s.
link::LinkFault serve_driven_connection_full(tarvik_platform::websocket::Socket stream,
                                             std::shared_ptr<const clock::MonotonicClock> clock,
                                             std::shared_ptr<driven::Driven> driven,
                                             const link::ConnectionConfig& config);

}  // namespace tarvik_engine_host::writer
