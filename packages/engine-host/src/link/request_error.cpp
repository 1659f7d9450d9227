/*
 * Builds the payload that carries a HostError to the page by one of two routes. A reply keeps the
 * structure of whichever alternative the error holds, while an event flattens it to its text and
 * always reports it as non-fatal.
 */
#include "request_error.hpp"

namespace tarvik_engine_host::request_error {

using payload::Payload;
using transport_clock::HostError;

namespace {

struct ErrPayload {
  // A plain message has no "kind", which sets it apart from the two refusals below.
  Payload operator()(const HostError::Message& e) const { return Payload::object({{"message", e.message}}); }

  Payload operator()(const HostError::SourceRegistrationRefused& e) const {
    // Without a file name the key still appears, holding Undefined rather than an empty string.
    return Payload::object(
        {{"kind", "request-refusal"},
         {"code", "source-registration-refused"},
         {"details", Payload::object({{"sourceId", e.source_id},
                                      {"reason", e.reason},
                                      {"fileName", e.file_name ? Payload(*e.file_name) : Payload(payload::Undefined{})}})},
         {"message", e.message}});
  }

  Payload operator()(const HostError::AssetResidencyRefused& e) const {
    // The inner "kind" is the error's own value; the outer one stays "request-refusal".
    return Payload::object(
        {{"kind", "request-refusal"},
         {"code", "asset-residency-refused"},
         {"details", Payload::object({{"kind", e.kind}, {"assetId", e.asset_id}, {"reason", e.reason}})},
         {"message", e.message}});
  }
};

}  // namespace

wire::WireFrame error_reply(wire::WireStream stream, std::uint64_t id, const HostError& error) {
  wire::WireFrame frame;
  frame.id = id;
  // The visitor must accept every alternative of the variant, so a new one needs an overload here.
  frame.payload = std::visit(ErrPayload{}, error.value());
  frame.stream = stream;
  frame.channel = std::nullopt;
  frame.frame_type = wire::WireFrameType::Err;
  return frame;
}

Payload engine_error_event(const HostError& error) {
  return Payload::object({{"type", "engine-error"}, {"message", error.text()}, {"fatal", false}});
}

}  // namespace tarvik_engine_host::request_error
