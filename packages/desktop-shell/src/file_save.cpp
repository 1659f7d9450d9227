/*
 * A single phase behind one mutex carries a save from idle through selecting and armed to
 * uploading and back, so a broker has at most one save under way. `begin_file_save` takes it as
 * far as armed and returns a token; `handle_upload`, run by a worker, trades that token for the
 * uploading phase and then streams without the lock, retaking it to write journal records and to
 * check that the upload is still its own. That check compares generation numbers: `shutdown` sets
 * the phase to idle, so a dialog or worker that returns later finds no match and backs out.
 * `configure_journal` must succeed first, because no selection starts without a journal path.
 */
#include "file_save.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "diag.hpp"
#include <nlohmann/json.hpp>

#include "json_tape.hpp"
#include "saturate.hpp"

namespace tarvik_desktop_lib::file_save {

namespace {

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// 43 is the unpadded base64url length of the 32 random bytes drawn in `complete_selection`: ten
// groups of three give 40 characters and the last two bytes give 3.
bool is_token(std::string_view t) {
  return t.size() == 43 && std::all_of(t.begin(), t.end(), is_base64url_char);
}

std::string os_text(int e) { return std::strerror(e); }

fs::path tmp_sibling(const fs::path& journal) {
  fs::path p = journal;
  p += ".tmp";
  return p;
}

// The file name the shell gives its temporaries: the prefix and 22 base64url characters.
bool is_shell_temp_name(std::string_view name) {
  // The length test comes first, so the iterator offset below stays inside the name. The 22
  // characters are what `base64_url` makes of the 16 random bytes in `handle_upload`.
  return name.size() == kTempPrefix.size() + 22 && name.starts_with(kTempPrefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()), name.end(), is_base64url_char);
}

// Loops because write may accept only part of the data. An interrupted call is repeated, a result
// of 0 counts as failure, and n = 0 succeeds without a write.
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

// The caller holds the broker's mutex. A false result means the session was ended, or replaced by
// one with another generation, while the worker ran unlocked.
bool is_this_upload(const BrokerState& s, std::uint64_t generation) {
  const auto* up = std::get_if<Uploading>(&s.phase);
  return up && up->session.generation == generation;
}

}  // namespace

JournalError JournalError::os(int error_number, std::string_view what) {
  return JournalError(Kind::Other, std::string(what) + ": " + os_text(error_number));
}

// Packs three bytes into 24 bits and emits four 6-bit digits, without padding. One leftover byte
// gives two characters and two give three: the single byte 0xFF becomes 0xFF0000, digits 63 and
// 48, so "_w". Empty input gives an empty string.
std::string base64_url(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// A rename or unlink survives a power loss only once the directory holding the entry is synced
// too, so both journal functions and the final rename go through here.
std::expected<void, JournalError> sync_directory(const fs::path& dir) {
  if (const auto failure = worker_queue::sync_directory(dir)) {
    return std::unexpected(JournalError::os(failure->error_number, std::string(failure->step) + " the directory"));
  }
  return {};
}

namespace Journal {

// Replaces the journal as a whole: the record is written to a sibling, synced and renamed into
// place, so a crash leaves either the old record or the complete new one. An error can also come
// from the directory sync, after the new record is already in place.
std::expected<void, JournalError> write_record(const fs::path& journal, std::string_view word, const fs::path& temp) {
  // `configure_journal` ignores a relative path, so such a record could never lead to a cleanup.
  if (!temp.is_absolute()) return std::unexpected(JournalError(JournalError::Kind::InvalidInput, "temporary path must be absolute"));
  const fs::path sibling = tmp_sibling(journal);
  // The journal names the user's files: the user's alone.
  const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // errno is saved before the unlink can overwrite it. The unlink also removes a leftover
    // sibling, which would make the exclusive create fail again on the next call.
    const int e = errno;
    (void)::unlink(sibling.c_str());
    return std::unexpected(JournalError::os(e, "creating the journal"));
  }
  // Callers build the error as the argument, so errno is read before close and unlink run.
  const auto fail = [&](JournalError error) -> std::expected<void, JournalError> {
    ::close(fd);
    (void)::unlink(sibling.c_str());
    return std::unexpected(std::move(error));
  };
  // The path goes as its raw bytes: recovery must find exactly this file.
  std::string record(word);
  record += '\n';
  record += temp.native();
  if (!write_all(fd, record.data(), record.size())) return fail(JournalError::os(errno, "writing the journal"));
  if (::fsync(fd) != 0) return fail(JournalError::os(errno, "syncing the journal"));
  if (::rename(sibling.c_str(), journal.c_str()) != 0) return fail(JournalError::os(errno, "renaming the journal"));
  ::close(fd);
  if (!journal.has_parent_path()) return std::unexpected(JournalError(JournalError::Kind::InvalidInput, "journal has no parent"));
  return sync_directory(journal.parent_path());
}

std::expected<void, JournalError> clear(const fs::path& journal) {
  if (::unlink(journal.c_str()) != 0) {
    // An absent journal counts as success, which lets the cleanup paths clear it repeatedly.
    if (errno == ENOENT) return {};
    return std::unexpected(JournalError::os(errno, "removing the journal"));
  }
  if (!journal.has_parent_path()) return std::unexpected(JournalError(JournalError::Kind::InvalidInput, "journal has no parent"));
  return sync_directory(journal.parent_path());
}

}  // namespace Journal

FileSaveBroker::FileSaveBroker(Clock clock) : shared_(std::make_shared<Shared>()) { shared_->clock = std::move(clock); }

std::string FileSaveBroker::phase_name() const {
  std::lock_guard lock(shared_->mutex);
  // The numbers are positions in the `Phase` variant; reordering its alternatives changes the
  // names returned here.
  switch (shared_->state.phase.index()) {
    case 0: return "idle";
    case 1: return "selecting";
    case 2: return "armed";
    default: return "uploading";
  }
}

std::expected<std::uint64_t, std::string> FileSaveBroker::begin_selection() const {
  std::lock_guard lock(shared_->mutex);
  BrokerState& s = shared_->state;
  // An armed save has no file on disk yet, so dropping the phase is enough to void its token.
  // Selecting and uploading are refused instead, since a dialog or a worker is still busy with
  // them.
  if (std::holds_alternative<Armed>(s.phase)) {
    s.phase = Idle{};
  } else if (!std::holds_alternative<Idle>(s.phase)) {
    return std::unexpected("a file save is already active");
  }
  if (!s.journal) return std::unexpected("file-save cleanup journal is unavailable");
  // A fresh number for each selection keeps a late answer to an earlier dialog from being taken
  // for the current one.
  s.generation += 1;
  s.phase = Selecting{s.generation};
  return s.generation;
}

std::expected<std::optional<std::string>, std::string> FileSaveBroker::complete_selection(
    std::uint64_t generation, std::optional<fs::path> chosen, std::uint64_t declared_size) const {
  std::lock_guard lock(shared_->mutex);
  BrokerState& s = shared_->state;
  const auto* selecting = std::get_if<Selecting>(&s.phase);
  // The lock was free while the dialog was open, so `shutdown` may have ended the selection in the
  // meantime.
  if (!selecting || selecting->generation != generation) return std::unexpected("file-save selection is no longer active");
  if (!chosen) {
    s.phase = Idle{};
    return std::optional<std::string>();
  }
  unsigned char bytes[32];
  if (::getentropy(bytes, sizeof bytes) != 0) {
    const int e = errno;
    s.phase = Idle{};
    return std::unexpected("could not generate save token: " + os_text(e));
  }
  // The upload deadline starts here, after the user has chosen, so time spent in the dialog does
  // not count against it.
  Session session{base64_url(bytes), std::move(*chosen), shared_->clock() + kUploadDeadline, declared_size, generation};
  std::string token = session.token;
  s.phase = Armed{std::move(session)};
  return std::optional<std::string>(std::move(token));
}

std::expected<void, JournalError> FileSaveBroker::configure_journal(const fs::path& data_dir) const {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(JournalError(JournalError::Kind::Other, "creating the data directory: " + ec.message()));
  const fs::path canonical = fs::canonical(data_dir, ec);
  if (ec) return std::unexpected(JournalError(JournalError::Kind::Other, "canonicalising the data directory: " + ec.message()));
  // A crash during `write_record` can leave the sibling behind; it is removed here because its
  // exclusive create would fail on it.
  const fs::path journal = canonical / kJournalName;
  (void)::unlink(tmp_sibling(journal).c_str());

  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && content.size() < 65536) content.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto lf = content.find('\n');
    std::string_view first = std::string_view(content).substr(0, lf);
    if (first.ends_with('\r')) first.remove_suffix(1);
    // Only a complete "created" line leads to a deletion. A "planned" record, or one without a
    // line feed, just has its journal removed.
    if (first == "created" && lf != std::string::npos) {
      std::string_view second = std::string_view(content).substr(lf + 1);
      second = second.substr(0, second.find('\n'));
      if (second.ends_with('\r')) second.remove_suffix(1);
      const fs::path temp{std::string(second)};
      // Only what the shell writes is deleted: an absolute path to a regular file named
      // like the shell's temporaries, removed without following a link.
      struct stat st {};
      if (temp.is_absolute() && is_shell_temp_name(temp.filename().native()) && ::lstat(temp.c_str(), &st) == 0 &&
          S_ISREG(st.st_mode)) {
        (void)::unlink(temp.c_str());
      }
    }
    (void)::unlink(journal.c_str());
  }
  // The path is published last, after the old record is dealt with, so no new save can overwrite
  // that record before it has been read.
  std::lock_guard lock(shared_->mutex);
  shared_->state.journal = journal;
  return {};
}

void FileSaveBroker::shutdown() const {
  std::lock_guard lock(shared_->mutex);
  BrokerState& s = shared_->state;
  // Taking the phase away is the signal to a running worker, which is not waited for: it finds the
  // mismatch at its next ownership check and cleans up after itself.
  Phase old = std::exchange(s.phase, Idle{});
  // Without `created` the worker has not yet confirmed the file as its own, so it is left to the
  // worker. The unlink comes before the journal is cleared, so a crash in between still leaves a
  // record of the file.
  if (const auto* up = std::get_if<Uploading>(&old); up && up->temp && up->created) (void)::unlink(up->temp->c_str());
  if (s.journal) (void)Journal::clear(*s.journal);
}

std::optional<std::string> validate_filename(std::string_view name) {
  if (name.empty()) return "filename must not be empty";
  if (name == "." || name == "..") return "filename must not be a traversal component";
  if (name.find_first_of("/\\") != std::string_view::npos) return "filename must not contain path separators";
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Made unsigned because a plain char may be signed, and then bytes from 0x80 up would be
    // negative and fail the `< 32` test.
    const auto c = static_cast<unsigned char>(name[i]);
    // In UTF-8 the control characters U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F.
    // So C2 85 is refused, while C3 A9, an accented letter, passes.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 32 || c == 127 || c1) return "filename must not contain control characters";
  }
  const fs::path p{std::string(name)};
  std::size_t count = 0;
  bool normal = true;
  for (const auto& part : p) {
    ++count;
    if (part == "." || part == ".." || part == "/" || part.empty()) normal = false;
  }
  if (count != 1 || !normal) return "filename must be a single path component";
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> begin_file_save(std::string_view filename,
                                                                       std::uint64_t byte_length,
                                                                       const FileSaveBroker& broker,
                                                                       const SaveDialog& dialog) {
  // Both argument checks precede `begin_selection`, so a refused call leaves the phase, and any
  // armed token, as it was. A length equal to the maximum is still accepted.
  if (auto refusal = validate_filename(filename)) return std::unexpected(*refusal);
  if (byte_length > kMaxDeclaredSize) return std::unexpected("declared file size is too large");
  const auto generation = broker.begin_selection();
  if (!generation) return std::unexpected(generation.error());
  std::optional<fs::path> chosen = dialog(filename);
  return broker.complete_selection(*generation, std::move(chosen), byte_length);
}

std::expected<BeginArguments, std::string> decode_begin_arguments(std::string_view json) {
  auto value = tarvik_common::json::parse_json(json);
  if (!value) return std::unexpected("invalid arguments: " + value.error());
  if (!value->is_object()) return std::unexpected("invalid arguments: expected an object");
  const auto name = value->find("filename");
  const auto length = value->find("byteLength");
  if (name == value->end() || !name->is_string()) return std::unexpected("invalid arguments: filename must be a string");
  // A whole number from 0: a negative number or one with a fraction part is refused.
  if (length == value->end() || !length->is_number_unsigned()) {
    return std::unexpected("invalid arguments: byteLength must be a whole number from 0");
  }
  return BeginArguments{name->get<std::string>(), length->get<std::uint64_t>()};
}

std::optional<std::string> upload_path(std::string_view target) {
  if (target.find('?') != std::string_view::npos) return std::nullopt;
  if (!target.starts_with(kRoute)) return std::nullopt;
  const auto token = target.substr(kRoute.size());
  if (!is_token(token)) return std::nullopt;
  return std::string(token);
}

// Takes the mutex itself, so it must not be called with the mutex held. If the generation or token
// no longer matches, it does nothing, which leaves a later save and its journal alone.
void finish(const FileSaveBroker& broker, std::uint64_t generation, std::string_view token) {
  auto& shared = *broker.shared();
  std::lock_guard lock(shared.mutex);
  const auto* up = std::get_if<Uploading>(&shared.state.phase);
  if (!up || up->session.generation != generation || up->session.token != token) return;
  shared.state.phase = Idle{};
  if (shared.state.journal) (void)Journal::clear(*shared.state.journal);
}

void respond_error(http::Request request, std::uint16_t status) {
  request.respond(http::Response::text(status, std::string(http::reason_phrase(status))));
}

void handle_upload(http::Request request, std::optional<std::uint64_t> declared, const FileSaveBroker& broker) {
  // By index: 0 a malformed target, 1 a token that is not armed, 2 an expired token, 3 a body of
  // the wrong length, 4 any other failure.
  static constexpr std::uint16_t kStatus[] = {400, 409, 409, 400, 500};
  auto& shared = *broker.shared();
  const std::string target = request.target();
  // The minimum keeps `substr` from throwing on a target shorter than the route; the prefix itself
  // is tested on the next line.
  const std::string_view rest = std::string_view(target).substr(std::min(target.size(), kRoute.size()));
  if (!std::string_view(target).starts_with(kRoute) || !is_token(rest)) return respond_error(std::move(request), kStatus[0]);
  const std::string token(rest);

  Session session;
  {
    std::lock_guard lock(shared.mutex);
    auto* armed = std::get_if<Armed>(&shared.state.phase);
    // Constant-time comparison: the token is a secret.
    if (!armed || armed->session.token.size() != token.size() ||
        CRYPTO_memcmp(armed->session.token.data(), token.data(), token.size()) != 0) {
      return respond_error(std::move(request), kStatus[1]);
    }
    // The deadline itself is already too late: a clock reading equal to it is refused, and the
    // token is voided.
    if (!(shared.clock() < armed->session.deadline)) {
      shared.state.phase = Idle{};
      return respond_error(std::move(request), kStatus[2]);
    }
    // The worker keeps its own copy, since the session in the shared state can vanish once the
    // lock is released. Moving to uploading under the same lock makes the token single-use: a
    // second request with it finds nothing armed and gets 409.
    session = armed->session;
    shared.state.phase = Uploading{armed->session, std::nullopt, false};
  }
  const std::uint64_t generation = session.generation;
  const auto fail = [&](std::size_t index) {
    finish(broker, generation, token);
    respond_error(std::move(request), kStatus[index]);
  };
  // A declared length that differs is refused before the body is started. Without one, the count
  // kept while streaming decides.
  if (declared && *declared != session.declared_size) {
    finish(broker, generation, token);
    return respond_error(std::move(request), 400);
  }
  if (!request.start_body()) return fail(4);

  if (!session.target.has_parent_path()) return fail(4);
  unsigned char random[16];
  if (::getentropy(random, sizeof random) != 0) return fail(4);
  // The temporary shares the target's directory because rename cannot cross file systems.
  const fs::path parent = session.target.parent_path();
  const fs::path temp = parent / (std::string(kTempPrefix) + base64_url(random));

  // Every failure under the lock is acted on after it: `finish` takes the lock itself.
  bool failed = false;
  {
    std::lock_guard lock(shared.mutex);
    auto* up = std::get_if<Uploading>(&shared.state.phase);
    // The record is written before the ownership check, so if `shutdown` has already cleared the
    // journal this puts one back; the next branch removes it again.
    if (!shared.state.journal || !Journal::write_record(*shared.state.journal, "planned", temp)) {
      failed = true;
    } else if (!is_this_upload(shared.state, generation) || up->temp) {
      (void)Journal::clear(*shared.state.journal);
      failed = true;
    } else {
      up->temp = temp;
      up->created = false;
    }
  }
  if (failed) return fail(4);
  // A file saved over keeps its permission bits (set-id and sticky bits dropped): the
  // temporary is made 0600 and given them before any byte is written. A new file gets
  // the usual 0666 less the process's umask.
  struct stat replaced {};
  // A symbolic link at the target is not a regular file here, so it counts as a new file, and the
  // later rename replaces the link rather than what it points to.
  const bool keeps_mode = ::lstat(session.target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  // The exclusive create never opens an existing file, so on failure there is nothing of ours to
  // unlink.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, keeps_mode ? 0600 : 0666);
  if (fd >= 0 && keeps_mode && ::fchmod(fd, replaced.st_mode & 0777) != 0) {
    ::close(fd);
    (void)::unlink(temp.c_str());
    {
      std::lock_guard lock(shared.mutex);
      if (is_this_upload(shared.state, generation) && shared.state.journal) (void)Journal::clear(*shared.state.journal);
    }
    return fail(4);
  }
  if (fd < 0) {
    {
      std::lock_guard lock(shared.mutex);
      if (is_this_upload(shared.state, generation) && shared.state.journal) (void)Journal::clear(*shared.state.journal);
    }
    return fail(4);
  }
  // For failures once the file exists. While the upload still owns the phase, the file is removed
  // before `finish` clears the journal, so a crash in between leaves a record that names it.
  const auto fail_with_temp = [&](std::size_t index) {
    ::close(fd);
    (void)::unlink(temp.c_str());
    fail(index);
  };
  {
    std::lock_guard lock(shared.mutex);
    // Looked up again, because the pointer from the earlier locked block may have gone stale while
    // the lock was free.
    auto* up = std::get_if<Uploading>(&shared.state.phase);
    if (!shared.state.journal || !Journal::write_record(*shared.state.journal, "created", temp)) {
      failed = true;
    } else if (!is_this_upload(shared.state, generation) || !up->temp || *up->temp != temp || up->created) {
      (void)Journal::clear(*shared.state.journal);
      failed = true;
    } else {
      // From here on `shutdown` deletes the file itself; before this, only the worker does.
      up->created = true;
    }
  }
  if (failed) return fail_with_temp(4);
  std::vector<char> buffer(kPieceBytes);
  std::uint64_t count = 0;
  for (;;) {
    const auto n = request.read_body(buffer);
    if (!n) return fail_with_temp(4);
    if (*n == 0) break;
    // Saturating, so the total cannot wrap round to a small number and slip past the limit. The
    // test precedes the write: with 10 bytes declared and pieces of 6 and 5, the total 11 is
    // refused before the second piece reaches the disk.
    count = tarvik_common::saturate::add(count, static_cast<std::uint64_t>(*n));
    if (count > session.declared_size) return fail_with_temp(3);
    if (!write_all(fd, buffer.data(), *n)) return fail_with_temp(4);
  }
  // Catches a body that ended early, such as 6 bytes of 10 declared.
  if (count != session.declared_size) return fail_with_temp(3);
  // The data must be on disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail_with_temp(4);
  {
    // A shutdown meanwhile took the session: the rename must not happen.
    std::lock_guard lock(shared.mutex);
    failed = !is_this_upload(shared.state, generation);
  }
  if (failed) return fail_with_temp(4);
  if (::rename(temp.c_str(), session.target.c_str()) != 0) return fail_with_temp(4);
  // If this sync fails the answer is 500, although the target already has the new content: its
  // survival across a power loss is not assured.
  const bool synced = sync_directory(parent).has_value();
  ::close(fd);
  (void)::unlink(temp.c_str());
  // The phase returns to idle before the answer goes out, so a page that starts its next save on
  // receiving it is not refused as already active.
  finish(broker, generation, token);
  if (!synced) return respond_error(std::move(request), kStatus[4]);
  http::Response ok;
  ok.status = 201;
  ok.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  ok.body = R"({"status":"saved","bytes":)" + std::to_string(count) + "}";
  request.respond(std::move(ok));
}

std::optional<http::Request> UploadSender::offer(http::Request request, std::optional<std::uint64_t> declared) const {
  // A refused push hands the job back, so the caller still owns the request and can answer it.
  auto back = sender_.try_push(UploadJob{std::move(request), declared});
  if (back) return std::move(back->request);
  return std::nullopt;
}

UploadSender spawn_workers(FileSaveBroker broker) {
  // The lambda holds its own broker copy, which shares the state and keeps it alive for the
  // workers. Several uploads may be handled at once, but only the one whose token is armed gets
  // past the first lock.
  return UploadSender(worker_queue::spawn<UploadJob>(kQueueCapacity, kWorkerCount, [broker](UploadJob job) {
    handle_upload(std::move(job.request), job.declared, broker);
  }));
}

}  // namespace tarvik_desktop_lib::file_save
