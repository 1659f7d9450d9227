// The audio cache: a content-addressed folder of uploaded audio files that the engine host
// reads by key. Uploads are verified against their SHA-256 key by four workers, entries
// are kept fresh by hits and touches, and the least recently used are evicted above
// 2 GiB. One mutex per cache orders every change of the folder's final names.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http_server.hpp"
#include "worker_queue.hpp"

namespace tarvik_desktop_lib::audio_cache {

namespace http = tarvik_platform::http;

inline constexpr std::uint64_t kTotalLimit = 2'147'483'648;
inline constexpr std::uint64_t kEntryLimit = 268'435'456;
// Entries kept at most, whatever their sizes: a trim reads every entry's metadata, so
// tiny entries must not make it slow (16,384 lstat calls take a few milliseconds).
inline constexpr std::size_t kCountLimit = 16'384;
inline constexpr std::size_t kQueueCapacity = 16;
inline constexpr std::size_t kWorkerCount = 4;
inline constexpr std::size_t kPieceBytes = 65'536;
inline constexpr std::string_view kKeyPrefix = "sha256:";
inline constexpr std::string_view kTempPrefix = ".audio-upload-";

class CacheError {
 public:
  enum class Kind { NotFound, InvalidInput, Other };
  CacheError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static CacheError os(int error_number, std::string_view what);
  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// Entry name (64 digits) to lease count; a name is present while its count is at least 1.
struct MaintenanceState {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> leases;
};

// Keeps one entry name from eviction while it lives.
class MaintenanceLease {
 public:
  MaintenanceLease(std::string name, std::shared_ptr<MaintenanceState> state);
  ~MaintenanceLease();
  MaintenanceLease(MaintenanceLease&& other) noexcept = default;
  MaintenanceLease& operator=(MaintenanceLease&&) = delete;
  MaintenanceLease(const MaintenanceLease&) = delete;
  MaintenanceLease& operator=(const MaintenanceLease&) = delete;

 private:
  std::string name_;
  std::shared_ptr<MaintenanceState> state_;
};

enum class Outcome { Created, CacheHit, MalformedKey, TooLarge, HashMismatch, StorageFailure };
std::uint16_t status_of(Outcome outcome);
std::string_view code_word(Outcome outcome);

struct UploadResponse {
  Outcome outcome;
  std::optional<MaintenanceLease> lease;  // only with Created and CacheHit
};

enum class TouchResult { MalformedKey, Missing, Failed, Touched };

// The body of one upload: reads up to the span's size (0 at the end).
using BodyReader = std::function<std::expected<std::size_t, http::Error>(std::span<char>)>;

// Any thread: "sha256:" and 64 lower-case hexadecimal digits.
bool valid_key(std::string_view key);

class AudioCache {
 public:
  AudioCache(std::filesystem::path root, std::shared_ptr<MaintenanceState> state)
      : root_(std::move(root)), state_(std::move(state)) {}

  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<MaintenanceState>& state() const { return state_; }
  std::uint64_t total_limit() const { return total_limit_; }
  std::uint64_t entry_limit() const { return entry_limit_; }

  // Setup thread, before any worker: removes ".audio-upload-" leftovers, then trims.
  std::expected<void, CacheError> startup_maintenance() const;
  // Worker thread: verifies or writes one upload.
  UploadResponse store(std::string_view key, const BodyReader& body, std::optional<std::uint64_t> declared) const;
  // Dispatcher thread: sets an entry's times to now.
  TouchResult touch(std::string_view key) const;
  // Caller holds state().mutex: evicts the oldest unleased entries while their total is
  // above the total limit or their number above the count limit.
  std::expected<void, CacheError> trim_finals(MaintenanceState& state) const;

 private:
  std::filesystem::path root_;
  std::shared_ptr<MaintenanceState> state_;
  std::uint64_t total_limit_ = kTotalLimit;
  std::uint64_t entry_limit_ = kEntryLimit;
};

// Setup thread: creates (last component 0700), checks, canonicalises and prepares the
// root, then runs the start-up maintenance.
std::expected<AudioCache, CacheError> initialize(const std::filesystem::path& root);

// Any thread: the key of "/audio-cache/<key>" (target cut at its first "?"), or none.
std::optional<std::string> upload_path(std::string_view target);
// Any thread: the key of "/audio-cache/<key>/touch", or none.
std::optional<std::string> touch_path(std::string_view target);

// Any thread: sets both times of a regular file to now through an O_NOFOLLOW descriptor.
std::expected<void, CacheError> refresh_recency(const std::filesystem::path& path);
// Any thread: flushes a directory (fsync).
std::expected<void, CacheError> sync_directory(const std::filesystem::path& path);
// Worker thread: one read of up to 65,536 bytes.
std::expected<std::size_t, http::Error> read_uninterrupted(const BodyReader& body, std::span<char> buffer);

struct UploadJob {
  http::Request request;
  std::string key;
  std::optional<std::uint64_t> declared;
};

// The bounded queue between the dispatcher and the workers, and its sending end.
using UploadQueue = worker_queue::BoundedQueue<UploadJob>;
using UploadSender = worker_queue::Sender<UploadJob>;

// Setup thread: the queue of 16 and four detached workers. A thread that cannot start is
// fatal: "failed to spawn thread", exit status 101.
UploadSender spawn_workers(AudioCache cache);

// Dispatcher thread: queues the upload without waiting; gives the request back when the
// queue is full or closed.
std::optional<http::Request> dispatch(http::Request request, std::string key, std::optional<std::uint64_t> declared,
                                      const UploadSender& sender);

// Worker thread: answers one upload ("text/plain; charset=UTF-8", "no-store", the code
// word; no body for 204), then drops the lease.
void respond(http::Request request, UploadResponse response);

}  // namespace tarvik_desktop_lib::audio_cache
