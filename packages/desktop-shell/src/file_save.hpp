// The file-save broker: the page asks for a save with a file name and a byte length, the
// user picks the target in the save dialog, the page uploads the bytes with a one-time
// token, and a worker streams them into a temporary beside the target, syncs it and
// renames it over the target. A journal names the temporary while it exists, so the next
// start deletes what a crash left behind.
#pragma once

#include <chrono>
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
#include <variant>

#include "http_server.hpp"
#include "worker_queue.hpp"

namespace tarvik_desktop_lib::file_save {

namespace http = tarvik_platform::http;
namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxDeclaredSize = 8'589'934'592;
inline constexpr auto kUploadDeadline = std::chrono::seconds(300);
inline constexpr std::size_t kQueueCapacity = 4;
inline constexpr std::size_t kWorkerCount = 4;
inline constexpr std::size_t kPieceBytes = 65'536;
inline constexpr std::string_view kTempPrefix = ".tar-vik-file-save-";
inline constexpr std::string_view kJournalName = "file-save-active-temp";
inline constexpr std::string_view kRoute = "/file-save/";

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Session {
  std::string token;  // 43 base64url characters; never logged
  fs::path target;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t declared_size = 0;
  std::uint64_t generation = 0;
};

struct Idle {};
struct Selecting {
  std::uint64_t generation;
};
struct Armed {
  Session session;
};
struct Uploading {
  Session session;
  std::optional<fs::path> temp;
  bool created = false;
};
using Phase = std::variant<Idle, Selecting, Armed, Uploading>;

struct BrokerState {
  std::optional<fs::path> journal;
  Phase phase = Idle{};
  std::uint64_t generation = 0;
};

class JournalError {
 public:
  enum class Kind { InvalidInput, Other };
  JournalError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static JournalError os(int error_number, std::string_view what);
  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// The one broker of the process; copies share its state.
class FileSaveBroker {
 public:
  // `clock` gives the monotonic time (tests move it forward).
  explicit FileSaveBroker(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Command task: idle or armed (the armed token is voided) becomes selecting(n).
  std::expected<std::uint64_t, std::string> begin_selection() const;
  // Command task: the dialog's answer: the token, none when cancelled, or a refusal.
  std::expected<std::optional<std::string>, std::string> complete_selection(std::uint64_t generation,
                                                                            std::optional<fs::path> chosen,
                                                                            std::uint64_t declared_size) const;
  // Setup thread: prepares the journal in the data directory and cleans up after a crash.
  std::expected<void, JournalError> configure_journal(const fs::path& data_dir) const;
  // Exit hook: ends any save, deletes a created temporary, clears the journal.
  void shutdown() const;

  // Tests: the phase's name ("idle", "selecting", "armed", "uploading").
  std::string phase_name() const;

  struct Shared {
    std::mutex mutex;
    BrokerState state;
    Clock clock;
  };
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Any thread: none, or the first refusal text of the name rules.
std::optional<std::string> validate_filename(std::string_view filename);

// The platform's save dialog: the chosen absolute path, or none when cancelled.
using SaveDialog = std::function<std::optional<fs::path>(std::string_view suggested_name)>;

// Command task: the whole command; the dialog runs without the broker's lock.
std::expected<std::optional<std::string>, std::string> begin_file_save(std::string_view filename,
                                                                       std::uint64_t byte_length,
                                                                       const FileSaveBroker& broker,
                                                                       const SaveDialog& dialog);

struct BeginArguments {
  std::string filename;
  std::uint64_t byte_length = 0;
};
// Any thread: the command's JSON arguments ({"filename": text, "byteLength": whole number
// 0..2^64-1}), or the decoding refusal.
std::expected<BeginArguments, std::string> decode_begin_arguments(std::string_view json);

// Any thread: the token of "/file-save/<43 base64url characters>" (no "?" anywhere).
std::optional<std::string> upload_path(std::string_view target);

// Worker thread: one upload, answered.
void handle_upload(http::Request request, std::optional<std::uint64_t> declared, const FileSaveBroker& broker);
// Any thread: ends the upload of that generation and token.
void finish(const FileSaveBroker& broker, std::uint64_t generation, std::string_view token);
// Worker thread: a failure answer (the reason phrase, "no-store").
void respond_error(http::Request request, std::uint16_t status);

namespace Journal {
std::expected<void, JournalError> write_record(const fs::path& journal, std::string_view word, const fs::path& temp);
std::expected<void, JournalError> clear(const fs::path& journal);
}  // namespace Journal

std::expected<void, JournalError> sync_directory(const fs::path& dir);
std::string base64_url(std::span<const unsigned char> bytes);

struct UploadJob {
  http::Request request;
  std::optional<std::uint64_t> declared;
};

using UploadQueue = worker_queue::BoundedQueue<UploadJob>;

// The sending end: the queue closes when the last copy is dropped.
class UploadSender {
 public:
  explicit UploadSender(worker_queue::Sender<UploadJob> sender) : sender_(std::move(sender)) {}
  // Never waits: the request back when the queue is full or closed.
  std::optional<http::Request> offer(http::Request request, std::optional<std::uint64_t> declared) const;

 private:
  worker_queue::Sender<UploadJob> sender_;
};

// Setup thread: the queue of 4 and four detached workers ("failed to spawn thread", exit
// status 101, when one cannot start).
UploadSender spawn_workers(FileSaveBroker broker);

}  // namespace tarvik_desktop_lib::file_save
