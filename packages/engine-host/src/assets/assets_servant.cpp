/*
 * Answers the "assets" requests: handle_request picks a function by method name, which checks its
 * arguments in order, calls the shared library and turns the result into a payload. Bad arguments
 * and library failures come back as HostError values. When a request changes the library, announce
 * adds an event for the calling connection to `events` and has the library broadcast to the
 * others.
 */
#include "assets_servant.hpp"

#include <optional>
#include <string>

namespace tarvik_engine_host::assets_servant {

namespace {

using asset_library::AssetKind;
using asset_library::IoError;
using asset_library::MetaPairs;
using payload::Payload;
using transport_clock::HostError;
using Result = std::expected<Payload, HostError>;

constexpr std::string_view kNeedsKind = "assets requires a valid asset kind";
constexpr std::string_view kNeedsId = "assets requires an asset id";
constexpr std::string_view kNeedsName = "assets requires an asset name";

std::unexpected<HostError> refuse(std::string_view message) {
  return std::unexpected(HostError::message(std::string(message)));
}

// Puts the method before the library's text, as in "assets.load failed: " followed by the error.
std::unexpected<HostError> failed(std::string_view method, const IoError& error) {
  std::string text = "assets.";
  text += method;
  text += " failed: ";
  text += error.text();
  return std::unexpected(HostError::message(std::move(text)));
}

// The argument at `index`, or nullptr when missing (array too short or undefined).
const Payload* arg(const Payload& args, std::size_t index) {
  // Arguments that are not an array count as having no elements, so the caller sees the same
  // nullptr as for a missing one.
  const payload::Array* array = args.as_array();
  if (array == nullptr || index >= array->size() || (*array)[index].is_undefined()) return nullptr;
  return &(*array)[index];
}

// A missing argument, one that is not a string and an unknown kind all give nullopt, and so lead
// to the same refusal.
std::optional<AssetKind> kind_of(const Payload* value) {
  if (value == nullptr) return std::nullopt;
  const std::string* text = value->as_string();
  if (text == nullptr) return std::nullopt;
  return asset_residency::parse_asset_kind(*text);
}

// Accepts nullptr so that lookups can be chained without a check between them. The result points
// into the payload and is valid only as long as that payload is.
const std::string* string_of(const Payload* value) { return value == nullptr ? nullptr : value->as_string(); }

const payload::Bytes* bytes_of(const Payload* value) {
  return value == nullptr ? nullptr : value->as_bytes();
}

// The asset object's metadata: for each known key, its first member when a string.
MetaPairs metadata_of(const Payload& asset) {
  // Driven by the known keys, so other members of the asset object are ignored, and a known key
  // whose value is not a string is left out without a refusal.
  MetaPairs pairs;
  for (std::string_view key : asset_library::kMetadataKeys) {
    if (const std::string* value = string_of(asset.get(key))) pairs.emplace_back(std::string(key), *value);
  }
  return pairs;
}

// The caller's connection is left out of the broadcast because its event already goes into
// `events`; otherwise it would be told twice.
void announce(assets_connection::AssetsConnection& connection, std::vector<Payload>& events, AssetKind kind) {
  events.push_back(asset_library::assets_changed_event(kind));
  connection.library().broadcast_except(connection.connection_id(), kind);
}

Result list(assets_connection::AssetsConnection& connection, const Payload& args) {
  const auto kind = kind_of(arg(args, 0));
  if (!kind) return refuse(kNeedsKind);
  auto listed = connection.library().list(*kind);
  if (!listed) return failed("list", listed.error());
  payload::Array out;
  out.reserve(listed->size());
  for (const auto& meta : *listed) out.push_back(meta_payload(meta));
  return Payload(std::move(out));
}

// The (kind, id) pair of "load", "remove" and "touch".
std::expected<std::pair<AssetKind, std::string>, HostError> kind_and_id(const Payload& args) {
  // The kind is checked first, so a request with neither a valid kind nor an id is refused for the
  // kind.
  const auto kind = kind_of(arg(args, 0));
  if (!kind) return refuse(kNeedsKind);
  const std::string* id = string_of(arg(args, 1));
  if (id == nullptr) return refuse(kNeedsId);
  return std::pair{*kind, *id};
}

Result load(assets_connection::AssetsConnection& connection, const Payload& args) {
  auto key = kind_and_id(args);
  if (!key) return std::unexpected(key.error());
  auto loaded = connection.library().load(key->first, key->second);
  if (!loaded) return failed("load", loaded.error());
  // An asset that is not found is a successful null result; only a failure of the library becomes
  // an error.
  if (!*loaded) return Payload(nullptr);
  Payload meta = meta_payload((*loaded)->meta);
  return Payload::object({{"meta", std::move(meta)}, {"data", Payload(std::move((*loaded)->bytes))}});
}

// The checks run in the order asset, kind, id, bytes, name, and the first that fails decides the
// message. Nothing reaches the library until all have passed.
Result save(assets_connection::AssetsConnection& connection, std::vector<Payload>& events,
            const Payload& args) {
  const Payload* asset = arg(args, 0);
  if (asset == nullptr) return refuse("assets.save requires an asset");
  const auto kind = kind_of(asset->get("kind"));
  if (!kind) return refuse(kNeedsKind);
  const std::string* id = string_of(asset->get("id"));
  if (id == nullptr) return refuse(kNeedsId);
  const payload::Bytes* bytes = bytes_of(arg(args, 1));
  if (bytes == nullptr) return refuse("assets.save requires bytes");
  const std::string* name = string_of(asset->get("name"));
  if (name == nullptr) return refuse(kNeedsName);
  auto saved =
      connection.library().save(asset_library::NewAsset{*id, *name, metadata_of(*asset), *kind}, *bytes);
  if (!saved) return failed("save", saved.error());
  // Announced after each successful save, unlike the other changing methods, which first look at
  // what the library reports.
  announce(connection, events, *kind);
  return Payload(nullptr);
}

// Takes no id from the request: the library supplies it, and the reply returns it with a flag
// telling whether the content was already there.
Result ingest(assets_connection::AssetsConnection& connection, std::vector<Payload>& events,
              const Payload& args) {
  const Payload* asset = arg(args, 0);
  if (asset == nullptr) return refuse("assets.ingest requires an asset");
  const auto kind = kind_of(asset->get("kind"));
  if (!kind) return refuse(kNeedsKind);
  const payload::Bytes* bytes = bytes_of(arg(args, 1));
  if (bytes == nullptr) return refuse("assets.ingest requires bytes");
  const std::string* name = string_of(asset->get("name"));
  if (name == nullptr) return refuse(kNeedsName);
  auto ingested =
      connection.library().ingest(asset_library::NewAssetIngest{*name, metadata_of(*asset), *kind}, *bytes);
  if (!ingested) return failed("ingest", ingested.error());
  // A deduplicated ingest is not announced.
  if (!ingested->deduplicated) announce(connection, events, *kind);
  return Payload::object({{"id", std::move(ingested->id)}, {"deduped", ingested->deduplicated}});
}

Result remove(assets_connection::AssetsConnection& connection, std::vector<Payload>& events,
              const Payload& args) {
  auto key = kind_and_id(args);
  if (!key) return std::unexpected(key.error());
  auto removed = connection.library().remove(key->first, key->second);
  if (!removed) return failed("remove", removed.error());
  // Announced only when the library reports a removal. The reply is null either way, so the caller
  // cannot tell the two cases apart.
  if (*removed) announce(connection, events, key->first);
  return Payload(nullptr);
}

Result touch(assets_connection::AssetsConnection& connection, std::vector<Payload>& events,
             const Payload& args) {
  auto key = kind_and_id(args);
  if (!key) return std::unexpected(key.error());
  auto touched = connection.library().touch(key->first, key->second);
  if (!touched) return failed("touch", touched.error());
  // As with remove, a touch that the library reports as having no effect succeeds without an
  // event.
  if (*touched) announce(connection, events, key->first);
  return Payload(nullptr);
}

}  // namespace

Payload meta_payload(const asset_library::AssetMeta& meta) {
  Payload out = Payload::object({{"id", meta.id}, {"kind", kind_name(meta.kind)}, {"name", meta.name}});
  // The metadata pairs go between the fixed members, in their stored order.
  for (const auto& [key, value] : meta.metadata) out.push(key, Payload(value));
  // Payload numbers are written as doubles here, which hold integers exactly up to
  // 9,007,199,254,740,992.
  out.push("size", Payload(static_cast<double>(meta.size)));
  out.push("cachedAt", Payload(static_cast<double>(meta.cached_at)));
  // Left out when there is no value, instead of being sent as null.
  if (meta.last_used_at) out.push("lastUsedAt", Payload(static_cast<double>(*meta.last_used_at)));
  return out;
}

// Method names must match exactly. list and load are not given `events`, as they announce nothing.
Result handle_request(assets_connection::AssetsConnection& connection, std::vector<Payload>& events,
                      std::string_view method, const Payload& args) {
  if (method == "list") return list(connection, args);
  if (method == "load") return load(connection, args);
  if (method == "save") return save(connection, events, args);
  if (method == "ingest") return ingest(connection, events, args);
  if (method == "remove") return remove(connection, events, args);
  if (method == "touch") return touch(connection, events, args);
  // An unknown method is named in the refusal: "rename" gives "Unavailable engine method:
  // assets.rename".
  std::string text = "Unavailable engine method: assets.";
  text += method;
  return std::unexpected(HostError::message(std::move(text)));
}

}  // namespace tarvik_engine_host::assets_servant
