#include "asset_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

// An open descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A folder that may already exist below `dir_fd`; anything else in the way, a link
// included, is an error.
std::expected<void, IoError> make_folder_at(int dir_fd, const std::string& name) {
  if (::mkdirat(dir_fd, name.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return std::unexpected(IoError(err));
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError(ENOTDIR));
  return {};
}

// A temporary made by this write: created exclusively below `dir_fd` (never through a
// link, never opening a FIFO or anything else already there), checked to be the regular
// file just made, written whole and synced. With `lock`, the file is locked (flock,
// exclusive) before anything is written and the open descriptor is handed back, so the
// lock lasts as long as the caller keeps it; otherwise the file is closed.
std::expected<Fd, IoError> write_temporary(int dir_fd, const std::string& name, std::span<const std::uint8_t> bytes,
                                           bool lock) {
  Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError(EINVAL));
  if (lock && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return last_error();
  if (lock) return fd;
  return Fd{};  // closes the temporary
}

// True when removed, false when it did not exist.
std::expected<bool, IoError> remove_if_present(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return last_error();
}

// Makes the renames and removals inside the folder open as `dir_fd` durable.
std::expected<void, IoError> sync_folder(int dir_fd) {
  if (::fsync(dir_fd) != 0) return last_error();
  return {};
}

std::expected<void, IoError> rename_over(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) return last_error();
  return {};
}

bool is_regular_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Reads a regular file of `size` bytes (its size when checked) from its start: at most
// that many bytes, fewer when it shrank since.
std::expected<std::vector<std::uint8_t>, IoError> read_sized(int fd, std::uint64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

struct EntryNames {
  std::string data;    // H.bin
  std::string record;  // H.json
};

EntryNames entry_names(std::string_view id) {
  const std::string stem = record::entry_stem(id);
  return EntryNames{stem + ".bin", stem + ".json"};
}

enum class Attempt { Done, Raced };

// One try at reading an entry's record and data as one version. Files are never
// changed in place, only replaced by renames, and a commit removes the old record
// before it replaces the data; so when the record name still names the very record
// that was opened after the data file was opened, both belong to one version (the
// open descriptor keeps the old record's inode from being reused).
std::expected<Attempt, IoError> try_load(int dir_fd, const EntryNames& names, AssetKind kind,
                                         std::optional<LoadedAsset>& out) {
  out.reset();
  Fd record_fd(::openat(dir_fd, names.record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (record_fd.get() < 0) return Attempt::Done;
  Fd data_fd(::openat(dir_fd, names.data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  const int data_error = data_fd.get() < 0 ? errno : 0;
  struct stat opened {};
  struct stat named {};
  if (::fstat(record_fd.get(), &opened) != 0) return last_error();
  if (::fstatat(dir_fd, names.record.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != opened.st_ino ||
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
  // Checked before anything is allocated: no reply could carry more.
  if (data_st.st_size < 0 || static_cast<std::uint64_t>(data_st.st_size) > kMaxDataBytes) {
    return std::unexpected(IoError(EFBIG));
  }
  auto bytes = read_sized(data_fd.get(), static_cast<std::uint64_t>(data_st.st_size));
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
// `record_lock` holds the record temporary open and locked until the write is over.
struct PreparedWrite {
  EntryNames names;
  std::optional<std::string> data_temp;
  std::string record_temp;
  std::string marker;
  Fd record_lock;
};

std::string temp_name(const std::string& target, std::string_view tag, std::string_view extension) {
  return record::sibling_temp(std::filesystem::path(target), tag, extension).filename().string();
}

std::expected<PreparedWrite, IoError> prepare_write(int dir_fd, std::atomic<std::uint64_t>& counter,
                                                    const AssetMeta& meta,
                                                    std::optional<std::span<const std::uint8_t>> bytes) {
  const std::string text = record::encode(meta);
  if (text.size() > kMaxRecordBytes || (bytes && bytes->size() > kMaxDataBytes)) {
    return std::unexpected(IoError(EFBIG));
  }
  PreparedWrite w{entry_names(meta.id), std::nullopt, {}, {}, Fd{}};
  auto tagged = record::write_tag(counter.fetch_add(1, std::memory_order_relaxed));
  if (!tagged) return std::unexpected(tagged.error());
  const std::string& tag = *tagged;
  if (bytes) {
    w.data_temp = temp_name(w.names.data, tag, "bin");
    if (auto ok = write_temporary(dir_fd, *w.data_temp, *bytes, false); !ok) return std::unexpected(ok.error());
  }
  w.record_temp = temp_name(w.names.record, tag, "json");
  w.marker = record::commit_marker(std::filesystem::path(w.names.record), tag).filename().string();
  auto locked = write_temporary(dir_fd, w.record_temp,
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  if (!locked) return std::unexpected(locked.error());
  w.record_lock = std::move(*locked);
  return w;
}

// Removes the temporaries of a write that will not be committed.
void discard(int dir_fd, const PreparedWrite& w) {
  if (w.data_temp) (void)remove_if_present(dir_fd, *w.data_temp);
  (void)remove_if_present(dir_fd, w.record_temp);
}

// Write lock held. The record temporary is first renamed to the entry's commit marker,
// which says that both temporaries are complete: from there on the write is finished
// either here or, after a crash, by the next open (recover_commits). With new data the
// old record goes next, so no reader ever pairs the old record with the new data.
std::expected<void, IoError> commit_write(int dir_fd, const PreparedWrite& w) {
  if (auto ok = rename_over(dir_fd, w.record_temp, w.marker); !ok) return ok;
  auto finish = [&]() -> std::expected<void, IoError> {
    if (w.data_temp) {
      if (auto removed = remove_if_present(dir_fd, w.names.record); !removed) {
        return std::unexpected(removed.error());
      }
      if (auto ok = rename_over(dir_fd, *w.data_temp, w.names.data); !ok) return ok;
    }
    return rename_over(dir_fd, w.marker, w.names.record);
  };
  auto done = finish();
  // A write that failed (rather than crashed) is not finished later: the marker goes
  // back to being an ordinary leftover temporary.
  if (!done) ::renameat(dir_fd, w.marker.c_str(), dir_fd, w.record_temp.c_str());
  return done;
}

// Start-up: finishes the writes that a crashed process left committed but not complete.
// A marker "<H>.json.commit-<tag>" means both temporaries of write <tag> were fully written
// and synced; the data temporary "<H>.bin.tmp-<tag>" is still there only when its rename
// had not happened yet. A marker whose writer still runs (it holds the marker's lock) is
// left to that writer. Best effort: a step that fails leaves the files as they are.
void recover_commits(int dir_fd) {
  std::vector<std::string> markers;
  {
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      return;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name.find(record::kCommitInfix) != std::string_view::npos) markers.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : markers) {
    Fd marker(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (marker.get() < 0) continue;
    struct stat st {};
    if (::fstat(marker.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held by its writer: that write is still going on.
    if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != st.st_ino ||
        named.st_dev != st.st_dev) {
      continue;  // finished by its writer just before the lock was taken
    }
    const auto at = name.find(record::kCommitInfix);
    const std::string stem = name.substr(0, at);
    const std::string suffix = name.substr(at + record::kCommitInfix.size());
    const std::string data = stem + ".bin";
    const std::string record_name = stem + ".json";
    const std::string data_temp = stem + ".bin.tmp-" + suffix;
    if (is_regular_at(dir_fd, data_temp)) {
      if (!remove_if_present(dir_fd, record_name)) continue;
      if (!rename_over(dir_fd, data_temp, data)) continue;
    }
    (void)rename_over(dir_fd, name, record_name);
  }
  (void)sync_folder(dir_fd);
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
  Fd root_fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.get() < 0) return last_error();
  for (AssetKind kind : asset_residency::kAllAssetKinds) {
    if (auto made = make_folder_at(root_fd.get(), std::string(kind_name(kind))); !made) {
      return std::unexpected(made.error());
    }
  }
  auto library = std::shared_ptr<AssetLibrary>(new AssetLibrary(std::move(canonical), root_fd.release()));
  for (AssetKind kind : asset_residency::kAllAssetKinds) {
    auto dir = library->open_kind(kind);
    if (!dir) return std::unexpected(dir.error());
    Fd kind_fd(*dir);
    recover_commits(kind_fd.get());
  }
  return library;
}

AssetLibrary::~AssetLibrary() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

std::expected<int, IoError> AssetLibrary::open_kind(AssetKind kind) const {
  const int fd =
      ::openat(root_fd_, std::string(kind_name(kind)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  return fd;
}

fs::path AssetLibrary::kind_dir(AssetKind kind) const { return root_ / std::string(kind_name(kind)); }

std::expected<std::vector<AssetMeta>, IoError> AssetLibrary::list(AssetKind kind) const {
  auto opened = open_kind(kind);
  if (!opened) return std::unexpected(opened.error());
  Fd dir_fd(*opened);
  const int listing = ::dup(dir_fd.get());
  if (listing < 0) return last_error();
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listing);
    return std::unexpected(IoError(err));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  std::vector<AssetMeta> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return last_error();
      break;
    }
    const std::string name(entry->d_name);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != "json") continue;
    auto meta = record::read_at(dir_fd.get(), name, kind);
    if (!meta) continue;
    if (!is_regular_at(dir_fd.get(), name.substr(0, dot) + ".bin")) continue;
    out.push_back(std::move(*meta));
  }
  return out;
}

std::expected<std::optional<LoadedAsset>, IoError> AssetLibrary::load(AssetKind kind,
                                                                      std::string_view id) const {
  auto opened = open_kind(kind);
  if (!opened) return std::unexpected(opened.error());
  Fd dir_fd(*opened);
  const EntryNames names = entry_names(id);
  std::optional<LoadedAsset> out;
  // Without a lock first; a read that raced a commit of the same entry is tried again,
  // and after a few such races once more under the write lock, where no commit runs.
  constexpr int kLockFreeTries = 8;
  for (int i = 0; i < kLockFreeTries; ++i) {
    auto attempt = try_load(dir_fd.get(), names, kind, out);
    if (!attempt) return std::unexpected(attempt.error());
    if (*attempt == Attempt::Done) return out;
  }
  std::lock_guard lock(write_lock_);
  auto attempt = try_load(dir_fd.get(), names, kind, out);
  if (!attempt) return std::unexpected(attempt.error());
  return out;
}

std::expected<void, IoError> AssetLibrary::write_entry(const AssetMeta& meta,
                                                       std::optional<std::span<const std::uint8_t>> bytes) {
  auto opened = open_kind(meta.kind);
  if (!opened) return std::unexpected(opened.error());
  Fd dir_fd(*opened);
  auto prepared = prepare_write(dir_fd.get(), write_counter_, meta, bytes);
  if (!prepared) return std::unexpected(prepared.error());
  {
    std::lock_guard lock(write_lock_);
    if (auto ok = commit_write(dir_fd.get(), *prepared); !ok) return ok;
  }
  return sync_folder(dir_fd.get());
}

std::expected<AssetMeta, IoError> AssetLibrary::save(const NewAsset& asset,
                                                     std::span<const std::uint8_t> bytes) {
  AssetMeta meta{asset.id,     asset.kind, asset.name,  filter_metadata(asset.metadata),
                 bytes.size(), now_ms(),   std::nullopt};
  if (auto ok = write_entry(meta, bytes); !ok) return std::unexpected(ok.error());
  return meta;
}

std::expected<bool, IoError> AssetLibrary::touch(AssetKind kind, std::string_view id) {
  auto opened = open_kind(kind);
  if (!opened) return std::unexpected(opened.error());
  Fd dir_fd(*opened);
  const EntryNames names = entry_names(id);
  // The record is read and the stamped one written without the lock; under the lock it
  // replaces the record only when that is still the one read (the open descriptor keeps
  // its inode from being reused). When a save, touch or removal replaced it in between,
  // this touch counts as made just before that change, and its temporary goes.
  Fd record_fd(::openat(dir_fd.get(), names.record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (record_fd.get() < 0) return false;
  auto meta = record::read_open(record_fd.get(), kind);
  if (!meta) return false;
  struct stat read_st {};
  if (::fstat(record_fd.get(), &read_st) != 0) return last_error();
  meta->last_used_at = now_ms();
  auto prepared = prepare_write(dir_fd.get(), write_counter_, *meta, std::nullopt);
  if (!prepared) return std::unexpected(prepared.error());
  {
    std::lock_guard lock(write_lock_);
    struct stat now_st {};
    if (::fstatat(dir_fd.get(), names.record.c_str(), &now_st, AT_SYMLINK_NOFOLLOW) != 0 ||
        now_st.st_ino != read_st.st_ino || now_st.st_dev != read_st.st_dev) {
      discard(dir_fd.get(), *prepared);
      return true;
    }
    if (auto ok = commit_write(dir_fd.get(), *prepared); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = sync_folder(dir_fd.get()); !ok) return std::unexpected(ok.error());
  return true;
}

std::expected<bool, IoError> AssetLibrary::remove(AssetKind kind, std::string_view id) {
  auto opened = open_kind(kind);
  if (!opened) return std::unexpected(opened.error());
  Fd dir_fd(*opened);
  const EntryNames names = entry_names(id);
  // Under the write lock so a removal never falls between a save's data rename and its
  // record rename (which would leave a record whose data is gone).
  std::lock_guard lock(write_lock_);
  auto had_record = remove_if_present(dir_fd.get(), names.record);
  if (!had_record) return std::unexpected(had_record.error());
  auto had_data = remove_if_present(dir_fd.get(), names.data);
  if (!had_data) return std::unexpected(had_data.error());
  const bool removed = *had_record || *had_data;
  if (removed) {
    if (auto ok = sync_folder(dir_fd.get()); !ok) return std::unexpected(ok.error());
  }
  return removed;
}

std::expected<IngestResult, IoError> AssetLibrary::ingest(const NewAssetIngest& asset,
                                                          std::span<const std::uint8_t> bytes) {
  std::string id = mint_asset_content_id(asset.kind, bytes);
  {
    auto opened = open_kind(asset.kind);
    if (!opened) return std::unexpected(opened.error());
    Fd dir_fd(*opened);
    if (is_regular_at(dir_fd.get(), entry_names(id).record)) return IngestResult{std::move(id), true};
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
