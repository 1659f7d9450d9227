/*
 * Serves files out of the generated entry table. The first lookup or contains call builds a map
 * from path to entry, and lookup decompresses the entry it finds into a new string. Keys, MIME
 * types and script hashes are returned as views into the generated data.
 */
#include "embedded_assets.hpp"

#include <brotli/decode.h>

#include <unordered_map>

namespace tarvik_desktop_lib::embedded_assets {

namespace {

const std::unordered_map<std::string_view, const generated::Entry*>& table() {
  // Static initialisation runs once even with several threads, and the map is never deleted, so it
  // outlasts other statics at exit.
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, const generated::Entry*>();
    for (std::size_t i = 0; i < generated::kEntryCount; ++i) m->emplace(generated::kEntries[i].key, &generated::kEntries[i]);
    return m;
  }();
  return *map;
}

}  // namespace

std::optional<Asset> lookup(std::string_view path) {
  const auto it = table().find(path);
  if (it == table().end()) return std::nullopt;
  const generated::Entry& e = *it->second;
  Asset asset;
  asset.mime = e.mime;
  asset.bytes.resize(e.size);
  std::size_t out_size = e.size;
  if (e.size > 0) {
    const auto result = BrotliDecoderDecompress(e.packed_size, e.packed, &out_size,
                                                reinterpret_cast<std::uint8_t*>(asset.bytes.data()));
    // out_size goes in as the capacity and comes back as the bytes written, so a short stream
    // fails too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != e.size) return std::nullopt;
  }
  return asset;
}

const std::vector<std::string_view>& keys() {
  static const auto* list = [] {
    auto* v = new std::vector<std::string_view>();
    for (std::size_t i = 0; i < generated::kEntryCount; ++i) v->emplace_back(generated::kEntries[i].key);
    return v;
  }();
  return *list;
}

bool contains(std::string_view path) { return table().contains(path); }

std::vector<std::string_view> script_hashes() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < generated::kScriptHashCount; ++i) out.emplace_back(generated::kScriptHashes[i]);
  return out;
}

}  // namespace tarvik_desktop_lib::embedded_assets
