// The handshake guard of every engine host WebSocket: a request without an "Origin"
// header, or with exactly "http://localhost:44631", is accepted; every other request
// is refused with 403 "origin not allowed". No other header and not the path is looked at.
#pragma once

#include <expected>
#include <string_view>

#include "websocket.hpp"

namespace tarvik_engine_host::origin {

inline constexpr std::string_view kAllowedOrigin = "http://localhost:44631";

// Connection thread: the prepared response unchanged to accept, or the 403 refusal.
std::expected<tarvik_platform::websocket::Response, tarvik_platform::websocket::Response> guard_origin(
    const tarvik_platform::websocket::Request& request, tarvik_platform::websocket::Response response);

}  // namespace tarvik_engine_host::origin
