/*
 * Stores uploaded audio under the SHA-256 of its bytes, so an entry's name is also its checksum.
 * upload_path and touch_path take the key out of a request target, and dispatch queues an upload
 * for a worker, which runs store and then respond. A new body is streamed to a temporary file
 * while it is hashed, and gets its final name only if the digest matches. Copies of a cache share
 * one MaintenanceState: its mutex covers renames, time updates and trims, and its leases keep
 * names from eviction until the answer is out. Modification times give the eviction order.
 */
#include "audio_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "diag.hpp"

namespace tarvik_desktop_lib::audio_cache {

namespace fs = std::filesystem;

namespace {

// Shared by all threads, so two names made at the same clock reading still differ.
std::atomic<std::uint64_t> TEMP_COUNTER{0};

// Upper-case digits fail, so one digest has exactly one file name. Temporary names fail too, which
// keeps trims away from uploads in progress.
bool is_hex64(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An owned descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// SHA-256 over pieces, rendered as 64 lower-case hex digits.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finalises the context, so it works once and no update may follow. Each byte gives its high
  // half first: 0xa7 becomes 'a' (10), then '7'.
  std::string hex() {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The digest of an existing entry, or none when it cannot be read.
std::optional<std::string> file_digest(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // No digest never equals a name, so store treats an unreadable entry as absent and writes it
  // anew.
  if (fd.fd < 0) return std::nullopt;
  Sha256 sha;
  std::vector<char> buffer(kPieceBytes);
  for (;;) {
    const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

// A write may take fewer bytes than asked, so the loop moves on by what was taken. Zero counts as
// failure, since retrying it could loop forever.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string temp_name() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // At the same clock value 1000, counters 0 and 1 give 1000 and 1001. A clock before the epoch
  // counts as 0.
  const std::uint64_t n = static_cast<std::uint64_t>(ns) ^ TEMP_COUNTER.fetch_add(1);
  return std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// Names of the directory's entries; an error when it cannot be listed.
std::expected<std::vector<std::string>, CacheError> list(const fs::path& root) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return std::unexpected(CacheError::os(errno, "listing the audio cache"));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

CacheError CacheError::os(int error_number, std::string_view what) {
  // Only ENOENT becomes NotFound, which touch reports as Missing rather than Failed.
  return CacheError(error_number == ENOENT ? Kind::NotFound : Kind::Other,
                    std::string(what) + ": " + std::strerror(error_number));
}

// Locks the state's mutex, so the calling thread must not hold it already. Leases on one name add
// up, as when two workers handle the same key.
MaintenanceLease::MaintenanceLease(std::string name, std::shared_ptr<MaintenanceState> state)
    : name_(std::move(name)), state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->leases[name_];
}

MaintenanceLease::~MaintenanceLease() {
  // A moved-from lease has a null state and gives nothing back, so the count falls once however
  // often the lease was moved.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  const auto it = state_->leases.find(name_);
  if (it == state_->leases.end()) return;
  // The name must go at zero, because trim_finals tests for its presence and not for its count.
  if (--it->second == 0) state_->leases.erase(it);
}

std::uint16_t status_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::Created: return 201;
    case Outcome::CacheHit: return 204;
    case Outcome::MalformedKey: return 400;
    case Outcome::TooLarge: return 413;
    case Outcome::HashMismatch: return 422;
    case Outcome::StorageFailure: return 500;
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new outcome has no status.
  return 500;
}

std::string_view code_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::Created: return "created";
    case Outcome::CacheHit: return "cache-hit";
    case Outcome::MalformedKey: return "malformed-cache-key";
    case Outcome::TooLarge: return "too-large";
    case Outcome::HashMismatch: return "hash-mismatch";
    case Outcome::StorageFailure: return "storage-failure";
  }
  return "storage-failure";
}

bool valid_key(std::string_view key) {
  // 71 is the prefix's 7 characters plus 64 digits. The digits hold no slash or dot, so store and
  // touch can append them to the root as a plain file name.
  return key.size() == 71 && key.starts_with(kKeyPrefix) && is_hex64(key.substr(kKeyPrefix.size()));
}

std::expected<void, CacheError> refresh_recency(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the regular-file
  // check then rejects it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) {
    // A symbolic link cannot be opened without following it: ELOOP, an "other" error.
    return std::unexpected(CacheError::os(errno, "opening the cache entry"));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(CacheError::os(errno, "reading the cache entry"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(CacheError(CacheError::Kind::NotFound, "cache entry is not a regular file"));
  // Null times mean now for both access and modification; trim_finals sorts by the latter.
  if (::futimens(fd.fd, nullptr) != 0) {
    return std::unexpected(CacheError(CacheError::Kind::Other, std::string("setting the entry's times: ") + std::strerror(errno)));
  }
  return {};
}

std::expected<void, CacheError> sync_directory(const fs::path& path) {
  // The helper returns a value only on failure.
  if (const auto failure = worker_queue::sync_directory(path)) {
    return std::unexpected(CacheError::os(failure->error_number, std::string(failure->step) + " the directory"));
  }
  return {};
}

std::expected<std::size_t, http::Error> read_uninterrupted(const BodyReader& body, std::span<char> buffer) {
  // The library resumes interrupted system calls itself; one read is one attempt.
  return body(buffer.first(std::min(buffer.size(), kPieceBytes)));
}

std::expected<AudioCache, CacheError> initialize(const fs::path& root) {
  std::error_code ec;
  if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
  if (ec) return std::unexpected(CacheError(CacheError::Kind::Other, "creating the audio cache: " + ec.message()));
  // The last component is made 0700 at once: never readable by others, not even briefly.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(CacheError::os(errno, "creating the audio cache"));
  }
  struct stat st {};
  // With lstat, a root that is itself a symbolic link is rejected even if it leads to a directory.
  // The check is needed because EEXIST only says that something has the name.
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(CacheError::os(errno, "reading the audio cache root"));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(CacheError(CacheError::Kind::InvalidInput, "audio cache root is not a real directory"));
  }
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(CacheError(CacheError::Kind::Other, "canonicalising the audio cache: " + ec.message()));
  // A directory that already existed may have another mode.
  if (::chmod(canonical.c_str(), 0700) != 0) return std::unexpected(CacheError::os(errno, "setting the audio cache's mode"));
  AudioCache cache(canonical, std::make_shared<MaintenanceState>());
  if (auto done = cache.startup_maintenance(); !done) return std::unexpected(done.error());
  return cache;
}

std::expected<void, CacheError> AudioCache::startup_maintenance() const {
  const auto names = list(root_);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    // No worker has started yet, so none of these files belongs to a running upload. A failed
    // removal does not stop the start.
    if (name.starts_with(kTempPrefix)) (void)::unlink((root_ / name).c_str());
  }
  // trim_finals relies on its caller for the lock and does not take it itself.
  std::lock_guard lock(state_->mutex);
  return trim_finals(*state_);
}

std::expected<void, CacheError> AudioCache::trim_finals(MaintenanceState& state) const {
  const auto names = list(root_);
  if (!names) return std::unexpected(names.error());
  struct Candidate {
    std::string name;
    std::uint64_t size;
    timespec mtime;
  };
  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  for (const auto& name : *names) {
    if (!is_hex64(name)) continue;
    struct stat st {};
    // An entry that vanished since the listing, or is not a regular file, is neither counted nor
    // evicted.
    if (::lstat((root_ / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    candidates.push_back({name, size, st.st_mtim});
    total += size;
  }
  // Oldest first; the name breaks ties, so the result does not depend on the listing order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  std::size_t count = candidates.size();
  for (const auto& c : candidates) {
    // Nine entries of 268,435,456 bytes exceed the limit of 2,147,483,648; removing the oldest
    // leaves eight, exactly the limit, and the loop stops.
    if (total <= total_limit_ && count <= kCountLimit) break;
    // A leased entry still counts in the total, so the folder can stay above its limits until a
    // later trim.
    if (state.leases.contains(c.name)) continue;
    if (::unlink((root_ / c.name).c_str()) == 0) {
      total = c.size >= total ? 0 : total - c.size;
      --count;
    }
  }
  return {};
}

UploadResponse AudioCache::store(std::string_view key, const BodyReader& body,
                                 std::optional<std::uint64_t> declared) const {
  if (!valid_key(key)) return {Outcome::MalformedKey, std::nullopt};
  // Refuses before reading anything. The declared size can be absent, so the loops below count the
  // real bytes as well.
  if (declared && *declared > entry_limit_) return {Outcome::TooLarge, std::nullopt};
  const std::string name(key.substr(kKeyPrefix.size()));
  std::optional<MaintenanceLease> lease;
  // Taken before the entry is looked up, so another worker's trim cannot remove it between the
  // check and the answer.
  lease.emplace(name, state_);
  const fs::path entry = root_ / name;
  std::vector<char> buffer(kPieceBytes);

  struct stat st {};
  // The stored bytes are hashed again for each hit, so a damaged entry is replaced by the rename
  // below. The regular-file test comes first because file_digest would block on opening a FIFO.
  if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && file_digest(entry) == name) {
    std::uint64_t count = 0;
    for (;;) {
      // The entry already exists, so the body is only drained and counted against the limit.
      const auto n = read_uninterrupted(body, buffer);
      if (!n) return {Outcome::StorageFailure, std::nullopt};
      if (*n == 0) break;
      count += *n;
      if (count > entry_limit_) return {Outcome::TooLarge, std::nullopt};
    }
    {
      std::lock_guard lock(state_->mutex);
      (void)refresh_recency(entry);
    }
    return {Outcome::CacheHit, std::move(lease)};
  }

  const fs::path temp = root_ / temp_name();
  // O_EXCL makes a name collision fail instead of sharing a file. Lying in the root keeps the
  // later rename inside one directory.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return {Outcome::StorageFailure, std::nullopt};
  // Closes the descriptor, so each way out from here calls it exactly once. After a successful
  // rename the unlink finds nothing under the temporary name.
  const auto finish = [&](Outcome outcome) -> UploadResponse {
    ::close(fd);
    (void)::unlink(temp.c_str());
    if (outcome == Outcome::Created) return {outcome, std::move(lease)};
    return {outcome, std::nullopt};
  };
  Sha256 sha;
  std::uint64_t count = 0;
  for (;;) {
    const auto n = read_uninterrupted(body, buffer);
    if (!n) return finish(Outcome::StorageFailure);
    if (*n == 0) break;
    count += *n;
    // Checked before the piece is written, so the temporary file never exceeds the limit.
    if (count > entry_limit_) return finish(Outcome::TooLarge);
    sha.update(buffer.data(), *n);
    if (!write_all(fd, buffer.data(), *n)) return finish(Outcome::StorageFailure);
  }
  if (sha.hex() != name) return finish(Outcome::HashMismatch);
  // The content must reach the disk before the name does, or a crash could leave the final name on
  // incomplete data.
  if (::fsync(fd) != 0) return finish(Outcome::StorageFailure);
  {
    // The lease's destructor locks this same non-recursive mutex. On an early return the lock,
    // declared in the inner block, is released before the lease ends, so the thread cannot
    // deadlock with itself.
    std::lock_guard lock(state_->mutex);
    if (::rename(temp.c_str(), entry.c_str()) != 0) return finish(Outcome::StorageFailure);
    (void)refresh_recency(entry);
    // Makes the new name itself durable. The trim that follows skips this entry, whose lease is
    // still held.
    if (!sync_directory(root_)) return finish(Outcome::StorageFailure);
    (void)trim_finals(*state_);
  }
  return finish(Outcome::Created);
}

TouchResult AudioCache::touch(std::string_view key) const {
  if (!valid_key(key)) return TouchResult::MalformedKey;
  std::expected<void, CacheError> done;
  {
    std::lock_guard lock(state_->mutex);
    done = refresh_recency(root_ / std::string(key.substr(kKeyPrefix.size())));
  }
  if (done) return TouchResult::Touched;
  // An absent entry or a non-regular file such as a directory gives Missing; a symbolic link gives
  // Failed.
  return done.error().kind() == CacheError::Kind::NotFound ? TouchResult::Missing : TouchResult::Failed;
}

std::optional<std::string> upload_path(std::string_view target) {
  // Without a '?', find returns npos and substr keeps the whole target.
  const std::string_view p = target.substr(0, target.find('?'));
  constexpr std::string_view kRoute = "/audio-cache/";
  if (!p.starts_with(kRoute)) return std::nullopt;
  const std::string_view key = p.substr(kRoute.size());
  // The fixed key length also turns away targets ending in "/touch".
  if (!valid_key(key)) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> touch_path(std::string_view target) {
  const std::string_view p = target.substr(0, target.find('?'));
  constexpr std::string_view kRoute = "/audio-cache/";
  constexpr std::string_view kTouch = "/touch";
  // In "/audio-cache/touch" the route and the suffix share a slash: 18 characters against 13 + 6 =
  // 19. Without the size test the subtraction below would wrap around.
  if (!p.starts_with(kRoute) || !p.ends_with(kTouch) || p.size() < kRoute.size() + kTouch.size()) return std::nullopt;
  const std::string_view key = p.substr(kRoute.size(), p.size() - kRoute.size() - kTouch.size());
  if (!valid_key(key)) return std::nullopt;
  return std::string(key);
}

UploadSender spawn_workers(AudioCache cache) {
  // Each copy of the cache holds the same state pointer, so the workers share one mutex and one
  // lease table.
  return worker_queue::spawn<UploadJob>(kQueueCapacity, kWorkerCount, [cache](UploadJob job) {
    // Taking the body is the moment a client that asked for "100 Continue" gets it.
    (void)job.request.start_body();
    http::Request& request = job.request;
    // Refers to the request inside the job, so store must be done with it before respond moves it
    // away.
    const BodyReader body = [&request](std::span<char> out) { return request.read_body(out); };
    UploadResponse response = cache.store(job.key, body, job.declared);
    // OpenSSL keeps a per-thread state once a thread has hashed; free it before the page
    // hears the answer, so a worker never holds it past its last upload (a detached
    // thread still holding it when the process exits would leave it behind).
    OPENSSL_thread_stop();
    respond(std::move(job.request), std::move(response));
  });
}

std::optional<http::Request> dispatch(http::Request request, std::string key, std::optional<std::uint64_t> declared,
                                      const UploadSender& sender) {
  auto back = sender.try_push(UploadJob{std::move(request), std::move(key), declared});
  // A job handed back was not queued; its request returns to the caller, who can still answer it.
  if (back) return std::move(back->request);
  return std::nullopt;
}

void respond(http::Request request, UploadResponse response) {
  const auto status = status_of(response.outcome);
  (void)request.respond_and_wait(http::Response::text(status, status == 204 ? "" : std::string(code_word(response.outcome))));
  // The lease ends only now: the entry cannot be evicted before the page has heard of it.
  response.lease.reset();
}

}  // namespace tarvik_desktop_lib::audio_cache
