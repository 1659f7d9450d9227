// How a servant failure reaches the page: the "err" frame answering a request, or the
// "engine-error" event of a failed post.
#pragma once

#include <cstdint>

#include "host_error.hpp"
#include "payload.hpp"
#include "wire.hpp"

namespace tarvik_engine_host::request_error {

// Any thread: the complete "err" frame answering request `id` on `stream`.
wire::WireFrame error_reply(wire::WireStream stream, std::uint64_t id, const transport_clock::HostError& error);

// Any thread: {"type":"engine-error","message":...,"fatal":false}.
payload::Payload engine_error_event(const transport_clock::HostError& error);

}  // namespace tarvik_engine_host::request_error
