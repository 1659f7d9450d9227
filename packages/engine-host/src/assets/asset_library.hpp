// The durable asset library: user assets (neural amp models, cabinet impulse
// responses, SoundFont banks, drum samples) kept on disk below one root directory,
// one folder per kind, each entry a data file and a small JSON record. Opened once at
// start-up and shared by every connection through a std::shared_ptr.
//
// On disk, below the canonical root R: R/<kind name>/H.bin holds an entry's bytes and
// R/<kind name>/H.json its record, where H is the SHA-256 of the id's UTF-8 bytes in
// lower-case hex. Every file is reached from the root's descriptor, held open for the
// library's life: the kind folder is opened relative to it and each entry file relative to
// the kind folder, never through a symbolic link and never blocking on a FIFO, and each
// descriptor's own status is checked. Writes go to temporaries beside their targets
// ("H.bin.tmp-<pid>-<n>-<random>"), created exclusively (a file already at the name fails
// the write), are synced, then renamed into place under the write lock; the folder is
// synced after the renames so the new names survive a power cut. The record temporary is
// renamed to a commit marker ("H.json.commit-<pid>-<n>-<random>") before the other renames,
// so a write cut short by a crash is finished by the next `open`: every entry reads back as
// the version before or after an interrupted write, never as a mix of the two and never
// lost. The writer holds an exclusive lock (flock) on its record temporary, and so on the
// marker, until its commit is over; `open` finishes only markers nobody holds, so a host
// sharing the library never finishes another running host's write under it.
//
// Bounds: a record is at most kMaxRecordBytes and a data file at most kMaxDataBytes. A
// larger record counts as absent; a larger data file makes `load` fail with EFBIG before
// anything is allocated; `save` refuses, with EFBIG, what it could not read back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asset_kind.hpp"
#include "event_sink.hpp"
#include "payload.hpp"


namespace tarvik_engine_host::asset_library {

using asset_residency::AssetKind;

// A failed file-system operation: the system's error number; its text is the system's
// message followed by the number, "{} (os error {})".
class IoError {
 public:
  explicit IoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string message() const;
  std::string text() const { return message(); }
  bool operator==(const IoError&) const = default;

 private:
  int code_;
};

// The largest record read or written (bytes); a real record is a few hundred bytes.
inline constexpr std::uint64_t kMaxRecordBytes = 65'536;
// The largest data file read or written (bytes): the engine host's WebSocket message limit,
// since no reply can carry more.
inline constexpr std::uint64_t kMaxDataBytes = 269'484'032;

// The metadata keys a record keeps, in their fixed order; values are always strings.
inline constexpr std::array<std::string_view, 9> kMetadataKeys = {
    "source", "toneId", "modelId", "toneTitle", "modelName", "creator", "gear", "group", "path"};

// (key, value) text pairs.
using MetaPairs = std::vector<std::pair<std::string, std::string>>;

// One entry's metadata.
struct AssetMeta {
  std::string id;
  AssetKind kind = AssetKind::NamModel;
  std::string name;
  MetaPairs metadata;  // only keys of kMetadataKeys, in that order, each at most once
  std::uint64_t size = 0;
  std::uint64_t cached_at = 0;                // ms since 1970-01-01T00:00:00Z, time of the last save
  std::optional<std::uint64_t> last_used_at;  // ms, time of the last touch
  bool operator==(const AssetMeta&) const = default;
};

// What `save` is given. The metadata may hold any keys in any order; only the first
// pair of each known key is kept.
struct NewAsset {
  std::string id;
  std::string name;
  MetaPairs metadata;
  AssetKind kind = AssetKind::NamModel;
};

// What `ingest` is given: as NewAsset, without an id (the library mints it).
struct NewAssetIngest {
  std::string name;
  MetaPairs metadata;
  AssetKind kind = AssetKind::NamModel;
};

struct LoadedAsset {
  AssetMeta meta;
  std::vector<std::uint8_t> bytes;
};

struct IngestResult {
  std::string id;
  bool deduplicated = false;
};

// Any thread: the kind's id prefix followed by the SHA-256 of `bytes` in lower-case hex.
std::string mint_asset_content_id(AssetKind kind, std::span<const std::uint8_t> bytes);

// Any thread: the event that tells a connection the library's entries of `kind`
// changed: {"type":"assets-changed","kind":<kind name>}.
payload::Payload assets_changed_event(AssetKind kind);

// Any thread: the current time in ms since 1970-01-01T00:00:00Z (0 before 1970).
std::uint64_t now_ms();

class AssetLibrary {
 public:
  // Start-up thread: creates `root` with any missing parents, canonicalises it and
  // creates the four kind folders below it (existing ones are kept).
  static std::expected<std::shared_ptr<AssetLibrary>, IoError> open(const std::filesystem::path& root);

  AssetLibrary(const AssetLibrary&) = delete;
  AssetLibrary& operator=(const AssetLibrary&) = delete;
  ~AssetLibrary();

  // Any thread: the canonical root.
  const std::filesystem::path& root() const { return root_; }

  // Any thread: the folder of one kind.
  std::filesystem::path kind_dir(AssetKind kind) const;

  // Connection thread: every valid entry of the kind, in directory order. Records that
  // fail the checks of record::read, or lack a regular data file, are skipped.
  std::expected<std::vector<AssetMeta>, IoError> list(AssetKind kind) const;

  // Connection thread: the entry's record and bytes, both of one version even while the
  // entry is being saved; none when the record or the data file is absent or invalid.
  std::expected<std::optional<LoadedAsset>, IoError> load(AssetKind kind, std::string_view id) const;

  // Connection thread: writes (or replaces) the entry; the record gets a fresh
  // "cachedAt" and no "lastUsedAt".
  std::expected<AssetMeta, IoError> save(const NewAsset& asset, std::span<const std::uint8_t> bytes);

  // Connection thread: stamps the entry's last-used time, rewriting only its record.
  // False when it has no valid record.
  std::expected<bool, IoError> touch(AssetKind kind, std::string_view id);

  // Connection thread: deletes the record, then the data; true when either existed.
  std::expected<bool, IoError> remove(AssetKind kind, std::string_view id);

  // Connection thread: saves the bytes under their content id unless a record of that
  // id already exists (then nothing is written and the result is deduplicated).
  std::expected<IngestResult, IoError> ingest(const NewAssetIngest& asset,
                                              std::span<const std::uint8_t> bytes);

  // Connection thread: adds a connection's outgoing queue to the registry (held weakly)
  // and returns the connection's id. ("register" is a C++ keyword.)
  std::uint64_t register_connection(const std::shared_ptr<event_sink::EventSink>& outbound);

  // Connection thread: a fresh connection id for a connection that does not register.
  // Ids are unique for the life of the process; 0 is never used.
  std::uint64_t next_connection_id();

  // Connection thread: removes every registry pair of `id`.
  void unregister(std::uint64_t id);

  // Connection thread: publishes assets_changed_event(kind) to every registered queue
  // except that of `skip`; pairs whose queue is gone are dropped. Lock order: the
  // registry mutex, then each queue's own mutex.
  void broadcast_except(std::uint64_t skip, AssetKind kind);

  // Any thread: the number of registry pairs (including those whose queue is gone).
  std::size_t registered_count() const;

 private:
  AssetLibrary(std::filesystem::path root, int root_fd) : root_(std::move(root)), root_fd_(root_fd) {}

  // Any thread: the kind folder, opened relative to the root without following a link.
  std::expected<int, IoError> open_kind(AssetKind kind) const;

  // Writes the record of `meta` and, when given, the bytes: temporaries first (no
  // lock), then the renames under the write lock.
  std::expected<void, IoError> write_entry(const AssetMeta& meta,
                                           std::optional<std::span<const std::uint8_t>> bytes);

  std::filesystem::path root_;
  int root_fd_ = -1;  // the canonical root, open for the library's life
  std::atomic<std::uint64_t> write_counter_{0};
  mutable std::mutex registry_mutex_;
  std::vector<std::pair<std::uint64_t, std::weak_ptr<event_sink::EventSink>>> registry_;
  std::atomic<std::uint64_t> next_connection_id_{1};
  // Serialises the renames of entry writes (a touch's after checking that its record is
  // still the one it read) and the removals of remove, so that none interleaves with a
  // save's renames (no lost update, no record whose data was deleted under it). Held only
  // around renames, removals and folder syncs, never around reads or file writes.
  mutable std::mutex write_lock_;
};

}  // namespace tarvik_engine_host::asset_library
