// The "assets" surface: the page's road to the durable asset library ("list", "load",
// "save", "ingest", "remove", "touch"). Checks and converts the call's arguments, runs
// the library operation on the calling connection's thread and, after every change,
// announces "assets-changed" to the caller (through the call's events) and to every
// other registered connection (through the library's broadcast).
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "asset_library.hpp"
#include "assets_connection.hpp"
#include "host_error.hpp"
#include "payload.hpp"

namespace tarvik_engine_host::assets_servant {

// Any thread: the payload of one entry's metadata: "id", "kind", "name", the stored
// metadata pairs, "size", "cachedAt" and, when stamped, "lastUsedAt".
payload::Payload meta_payload(const asset_library::AssetMeta& meta);

// Connection thread: serves one "assets" call. `args` is the call's argument array;
// events the call raises are appended to `events` (sent before the reply).
std::expected<payload::Payload, transport_clock::HostError> handle_request(
    assets_connection::AssetsConnection& connection, std::vector<payload::Payload>& events,
    std::string_view method, const payload::Payload& args);

}  // namespace tarvik_engine_host::assets_servant
