#include "origin.hpp"

namespace tarvik_engine_host::origin {

namespace ws = tarvik_platform::websocket;

std::expected<ws::Response, ws::Response> guard_origin(const ws::Request& request, ws::Response response) {
  const std::string* value = request.header("Origin");
  // Without an Origin header the request is accepted: browsers always send one, and a
  // local process could forge any header anyway.
  if (value == nullptr || *value == kAllowedOrigin) {
    return response;
  }
  ws::Response refusal;
  refusal.status = 403;
  refusal.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  refusal.body = "origin not allowed";
  return std::unexpected(std::move(refusal));
}

}  // namespace tarvik_engine_host::origin
