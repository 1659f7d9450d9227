#include "asset_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "asset_library_record.hpp"
#include "text.hpp"

namespace tarvik_engine_host::asset_library {

namespace fs = std::filesystem;

std::string IoError::message() const { return tarvik_common::text::os_error(code_); }

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError(errno)); }

// A folder that may already exist; anything else in the way is an error.
std::expected<void, IoError> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return std::unexpected(IoError(err));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError(ENOTDIR));
  return {};
}

// Creates or truncates `path` (never through a symbolic link), writes every byte,
// syncs the data to the storage device and closes the file.
std::expected<void, IoError> write_synced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError(err));
  }
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

// True when removed, false when it did not exist.
std::expected<bool, IoError> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return last_error();
}

// Makes the renames and removals inside `dir` durable.
std::expected<void, IoError> sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError(err));
  }
  ::close(fd);
  return {};
}

std::expected<void, IoError> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

// An open descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the rest of a regular file whole.
std::expected<std::vector<std::uint8_t>, IoError> read_whole(int fd, std::size_t size_hint) {
  std::vector<std::uint8_t> bytes(size_hint);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      // The file may be longer than its size said: keep reading until end of file.
      std::uint8_t probe[65536];
      const ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      if (n == 0) return bytes;
      bytes.insert(bytes.end(), probe, probe + n);
      done = bytes.size();
      continue;
    }
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) {
      bytes.resize(done);
      return bytes;
    }
    done += static_cast<std::size_t>(n);
  }
}

enum class Attempt { Done, Raced };

// One try at reading an entry's record and data as one version. Files are never
// changed in place, only replaced by renames, and a commit removes the old record
// before it replaces the data; so when the record path still names the very record
// that was opened after the data file was opened, both belong to one version (the
// open descriptor keeps the old record's inode from being reused).
std::expected<Attempt, IoError> try_load(const record::EntryPaths& paths, AssetKind kind,
                                         std::optional<LoadedAsset>& out) {
  out.reset();
  Fd record_fd(::open(paths.record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (record_fd.get() < 0) return Attempt::Done;
  Fd data_fd(::open(paths.data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  const int data_error = data_fd.get() < 0 ? errno : 0;
  struct stat opened {};
  struct stat named {};
  if (::fstat(record_fd.get(), &opened) != 0) return last_error();
  if (::lstat(paths.record.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
      named.st_dev != opened.st_dev) {
    return Attempt::Raced;
  }
  auto meta = record::read_open(record_fd.get(), kind);
  if (!meta) return Attempt::Done;
  if (data_fd.get() < 0) {
    // A missing data file, or a link in its place, makes the entry absent.
    if (data_error == ENOENT || data_error == ELOOP || data_error == ENOTDIR) return Attempt::Done;
    return std::unexpected(IoError(data_error));
  }
  struct stat data_st {};
  if (::fstat(data_fd.get(), &data_st) != 0) return last_error();
  if (!S_ISREG(data_st.st_mode)) return Attempt::Done;
  auto bytes = read_whole(data_fd.get(), static_cast<std::size_t>(data_st.st_size));
  if (!bytes) return std::unexpected(bytes.error());
  out = LoadedAsset{std::move(*meta), std::move(*bytes)};
  return Attempt::Done;
}

MetaPairs filter_metadata(const MetaPairs& pairs) {
  MetaPairs kept;
  for (std::string_view key : kMetadataKeys) {
    for (const auto& [k, v] : pairs) {
      if (k == key) {
        kept.emplace_back(k, v);
        break;
      }
    }
  }
  return kept;
}

// The temporaries of one entry write, fully written and synced, waiting for their renames.
struct PreparedWrite {
  record::EntryPaths paths;
  std::optional<fs::path> data_temp;
  fs::path record_temp;
  fs::path marker;
};

std::expected<PreparedWrite, IoError> prepare_write(const fs::path& root, std::atomic<std::uint64_t>& counter,
                                                    const AssetMeta& meta,
                                                    std::optional<std::span<const std::uint8_t>> bytes) {
  PreparedWrite w{record::entry_paths(root, meta.kind, meta.id), std::nullopt, {}, {}};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  if (bytes) {
    w.data_temp = record::sibling_temp(w.paths.data, n, "bin");
    if (auto ok = write_synced(*w.data_temp, *bytes); !ok) return std::unexpected(ok.error());
  }
  w.record_temp = record::sibling_temp(w.paths.record, n, "json");
  w.marker = record::commit_marker(w.paths.record, n);
  const std::string text = record::encode(meta);
  if (auto ok = write_synced(w.record_temp,
                             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !ok) {
    return std::unexpected(ok.error());
  }
  return w;
}

// Write lock held. The record temporary is first renamed to the entry's commit marker,
// which says that both temporaries are complete: from there on the write is finished
// either here or, after a crash, by the next open (recover_commits). With new data the
// old record goes next, so no reader ever pairs the old record with the new data.
std::expected<void, IoError> commit_write(const PreparedWrite& w) {
  if (auto ok = rename_over(w.record_temp, w.marker); !ok) return ok;
  auto finish = [&]() -> std::expected<void, IoError> {
    if (w.data_temp) {
      if (auto removed = remove_if_present(w.paths.record); !removed) return std::unexpected(removed.error());
      if (auto ok = rename_over(*w.data_temp, w.paths.data); !ok) return ok;
    }
    return rename_over(w.marker, w.paths.record);
  };
  auto done = finish();
  // A write that failed (rather than crashed) is not finished later: the marker goes
  // back to being an ordinary leftover temporary.
  if (!done) ::rename(w.marker.c_str(), w.record_temp.c_str());
  return done;
}

// Start-up: finishes the writes that a crashed process left committed but not complete.
// A marker "<H>.json.commit-<pid>-<n>" means both temporaries of write <pid>-<n> were
// fully written and synced; the data temporary "<H>.bin.tmp-<pid>-<n>" is still there
// only when its rename had not happened yet. Best effort: a step that fails leaves the
// files as they are.
void recover_commits(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> markers;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(record::kCommitInfix) != std::string::npos) {
      markers.push_back(it->path());
    }
  }
  for (const fs::path& marker : markers) {
    const std::string name = marker.filename().string();
    const auto at = name.find(record::kCommitInfix);
    const std::string stem = name.substr(0, at);
    const std::string suffix = name.substr(at + record::kCommitInfix.size());
    const fs::path data = dir / (stem + ".bin");
    const fs::path record_path = dir / (stem + ".json");
    const fs::path data_temp = dir / (stem + ".bin.tmp-" + suffix);
    if (record::is_regular_file(data_temp)) {
      if (!remove_if_present(record_path)) continue;
      if (!rename_over(data_temp, data)) continue;
    }
    (void)rename_over(marker, record_path);
  }
  (void)sync_folder(dir);
}

}  // namespace

std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  if (s > UINT64_MAX / 1000) return 0;
  const std::uint64_t ms = s * 1000;
  const auto frac = static_cast<std::uint64_t>(nanos) / 1'000'000;
  if (ms > UINT64_MAX - frac) return 0;
  return ms + frac;
}

payload::Payload assets_changed_event(AssetKind kind) {
  return payload::Payload::object({{"type", "assets-changed"}, {"kind", kind_name(kind)}});
}

std::string mint_asset_content_id(AssetKind kind, std::span<const std::uint8_t> bytes) {
  std::string id(asset_residency::id_prefix(kind));
  id += record::sha256_hex(bytes);
  return id;
}

std::expected<std::shared_ptr<AssetLibrary>, IoError> AssetLibrary::open(const fs::path& root) {
  std::error_code ec;
  // create_directories makes each missing level with mode 0777 (before the umask).
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(IoError(ec.value()));
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(IoError(ec.value()));
  for (AssetKind kind : asset_residency::kAllAssetKinds) {
    if (auto made = make_folder(canonical / std::string(kind_name(kind))); !made) {
      return std::unexpected(made.error());
    }
  }
  for (AssetKind kind : asset_residency::kAllAssetKinds)
    recover_commits(canonical / std::string(kind_name(kind)));
  return std::shared_ptr<AssetLibrary>(new AssetLibrary(std::move(canonical)));
}

fs::path AssetLibrary::kind_dir(AssetKind kind) const { return root_ / std::string(kind_name(kind)); }

std::expected<std::vector<AssetMeta>, IoError> AssetLibrary::list(AssetKind kind) const {
  std::error_code ec;
  fs::directory_iterator it(kind_dir(kind), ec);
  if (ec) return std::unexpected(IoError(ec.value()));
  std::vector<AssetMeta> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != "json") continue;
    auto meta = record::read(path, kind);
    if (!meta) continue;
    if (!record::is_regular_file(path.parent_path() / (name.substr(0, dot) + ".bin"))) continue;
    out.push_back(std::move(*meta));
  }
  if (ec) return std::unexpected(IoError(ec.value()));
  return out;
}

std::expected<std::optional<LoadedAsset>, IoError> AssetLibrary::load(AssetKind kind,
                                                                      std::string_view id) const {
  const auto paths = record::entry_paths(root_, kind, id);
  std::optional<LoadedAsset> out;
  // Without a lock first; a read that raced a commit of the same entry is tried again,
  // and after a few such races once more under the write lock, where no commit runs.
  constexpr int kLockFreeTries = 8;
  for (int i = 0; i < kLockFreeTries; ++i) {
    auto attempt = try_load(paths, kind, out);
    if (!attempt) return std::unexpected(attempt.error());
    if (*attempt == Attempt::Done) return out;
  }
  std::lock_guard lock(write_lock_);
  auto attempt = try_load(paths, kind, out);
  if (!attempt) return std::unexpected(attempt.error());
  return out;
}

std::expected<void, IoError> AssetLibrary::write_entry(const AssetMeta& meta,
                                                       std::optional<std::span<const std::uint8_t>> bytes) {
  auto prepared = prepare_write(root_, write_counter_, meta, bytes);
  if (!prepared) return std::unexpected(prepared.error());
  {
    std::lock_guard lock(write_lock_);
    if (auto ok = commit_write(*prepared); !ok) return ok;
  }
  return sync_folder(prepared->paths.record.parent_path());
}

std::expected<AssetMeta, IoError> AssetLibrary::save(const NewAsset& asset,
                                                     std::span<const std::uint8_t> bytes) {
  AssetMeta meta{asset.id,     asset.kind, asset.name,  filter_metadata(asset.metadata),
                 bytes.size(), now_ms(),   std::nullopt};
  if (auto ok = write_entry(meta, bytes); !ok) return std::unexpected(ok.error());
  return meta;
}

std::expected<bool, IoError> AssetLibrary::touch(AssetKind kind, std::string_view id) {
  const auto paths = record::entry_paths(root_, kind, id);
  // The read, the stamp and the rewrite form one step under the write lock: a save
  // committed in between would otherwise be overwritten by the stale record.
  std::lock_guard lock(write_lock_);
  auto meta = record::read(paths.record, kind);
  if (!meta) return false;
  meta->last_used_at = now_ms();
  auto prepared = prepare_write(root_, write_counter_, *meta, std::nullopt);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto ok = commit_write(*prepared); !ok) return std::unexpected(ok.error());
  if (auto ok = sync_folder(paths.record.parent_path()); !ok) return std::unexpected(ok.error());
  return true;
}

std::expected<bool, IoError> AssetLibrary::remove(AssetKind kind, std::string_view id) {
  const auto paths = record::entry_paths(root_, kind, id);
  // Under the write lock so a removal never falls between a save's data rename and its
  // record rename (which would leave a record whose data is gone).
  std::lock_guard lock(write_lock_);
  auto had_record = remove_if_present(paths.record);
  if (!had_record) return std::unexpected(had_record.error());
  auto had_data = remove_if_present(paths.data);
  if (!had_data) return std::unexpected(had_data.error());
  const bool removed = *had_record || *had_data;
  if (removed) {
    if (auto ok = sync_folder(paths.record.parent_path()); !ok) return std::unexpected(ok.error());
  }
  return removed;
}

std::expected<IngestResult, IoError> AssetLibrary::ingest(const NewAssetIngest& asset,
                                                          std::span<const std::uint8_t> bytes) {
  std::string id = mint_asset_content_id(asset.kind, bytes);
  if (record::is_regular_file(record::entry_paths(root_, asset.kind, id).record)) {
    return IngestResult{std::move(id), true};
  }
  NewAsset named{id, asset.name, asset.metadata, asset.kind};
  if (auto saved = save(named, bytes); !saved) return std::unexpected(saved.error());
  return IngestResult{std::move(id), false};
}

std::uint64_t AssetLibrary::next_connection_id() {
  return next_connection_id_.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t AssetLibrary::register_connection(const std::shared_ptr<event_sink::EventSink>& outbound) {
  const std::uint64_t id = next_connection_id();
  std::lock_guard lock(registry_mutex_);
  registry_.emplace_back(id, outbound);
  return id;
}

void AssetLibrary::unregister(std::uint64_t id) {
  std::lock_guard lock(registry_mutex_);
  std::erase_if(registry_, [id](const auto& pair) { return pair.first == id; });
}

void AssetLibrary::broadcast_except(std::uint64_t skip, AssetKind kind) {
  std::lock_guard lock(registry_mutex_);
  for (auto it = registry_.begin(); it != registry_.end();) {
    std::shared_ptr<event_sink::EventSink> queue = it->second.lock();
    if (!queue) {
      it = registry_.erase(it);
      continue;
    }
    // A closed or full queue drops the event (and a full one counts it).
    if (it->first != skip) queue->publish(assets_changed_event(kind));
    ++it;
  }
}

std::size_t AssetLibrary::registered_count() const {
  std::lock_guard lock(registry_mutex_);
  return registry_.size();
}

}  // namespace tarvik_engine_host::asset_library
