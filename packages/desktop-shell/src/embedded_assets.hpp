// The embedded web bundle: every file of app/dist, compressed at build time as one Brotli
// stream each, looked up by exact URL path ("/index.html"; there is no "/" entry) in
// constant time and decompressed on each lookup.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_desktop_lib::embedded_assets {

namespace generated {
struct Entry {
  const char* key;         // URL path, UTF-8, beginning with "/"
  const char* mime;
  std::size_t size;        // uncompressed bytes
  const unsigned char* packed;
  std::size_t packed_size;
};
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace generated

struct Asset {
  std::string bytes;      // decompressed
  std::string_view mime;
};

// Any thread: the file at exactly `path`, decompressed, with its MIME type; none when no
// file has that key (or, never expected, its stream does not decompress to its size).
std::optional<Asset> lookup(std::string_view path);

// Any thread: every key, sorted.
const std::vector<std::string_view>& keys();

// Any thread: true when `path` is a key.
bool contains(std::string_view path);

// Any thread: the script-hash list, one "'sha256-<Base64>'" text per script file.
std::vector<std::string_view> script_hashes();

}  // namespace tarvik_desktop_lib::embedded_assets
