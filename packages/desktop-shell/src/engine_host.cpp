#include "engine_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "diag.hpp"
#include "executable_path.hpp"
#include "shell_text.hpp"
#include "sim_device_table.hpp"

extern char** environ;

namespace tarvik_desktop_lib::engine_host {

namespace {

// The ready child: its process id. Dropping the handle neither kills nor waits.
struct ChildHandle {
  pid_t pid = -1;
};

std::mutex status_mutex;
EngineStatus STATUS = Unavailable{"not-started"};
std::mutex child_mutex;
std::optional<ChildHandle> CHILD;
std::atomic<bool> EXITED{false};
// Set once: outer optional = filled or not; inner = the source, or nothing.
std::mutex csp_mutex;
std::optional<std::optional<std::string>> CSP_SOURCE;

// The one result of the port reader, handed to `spawn`.
struct PortChannel {
  std::mutex mutex;
  std::condition_variable changed;
  bool sent = false;
  std::optional<std::uint16_t> port;
  bool reader_ended = false;
};

// An incremental UTF-8 check over a stream (the drain may split a sequence between reads).
class Utf8Stream {
 public:
  // False once the stream held an ill-formed sequence.
  bool feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t done = 0;
    while (done < pending_.size()) {
      const auto b0 = static_cast<unsigned char>(pending_[done]);
      const std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
      if (pending_.size() - done < n) {
        // An incomplete sequence: valid so far only when its bytes could still start one.
        if (b0 >= 0x80 && b0 < 0xC2) return false;
        if (b0 > 0xF4) return false;
        break;
      }
      if (!shell_text::valid_utf8(std::string_view(pending_).substr(done, n))) return false;
      done += n;
    }
    pending_.erase(0, done);
    return true;
  }
  bool complete() const { return pending_.empty(); }

 private:
  std::string pending_;
};

void port_reader(int fd, std::shared_ptr<PortChannel> channel) {
  std::vector<char> buffer(kReaderBufferBytes);
  std::string line;
  std::string rest;
  bool stream_ok = true;
  bool got_line = false;
  while (!got_line) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stream_ok = n == 0;
      break;
    }
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      line.append(chunk);
    } else {
      line.append(chunk.substr(0, lf + 1));
      rest.assign(chunk.substr(lf + 1));
      got_line = true;
    }
  }
  std::optional<std::uint16_t> port;
  if (stream_ok && !line.empty() && shell_text::valid_utf8(line)) port = port_from_announcement(line);
  {
    std::lock_guard lock(channel->mutex);
    channel->sent = true;
    channel->port = port;
  }
  channel->changed.notify_all();

  // Drain so the child never blocks on a full pipe; a line that is not UTF-8 ends it.
  if (got_line) {
    Utf8Stream check;
    bool ok = check.feed(rest);
    while (ok) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ok = check.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  EXITED.store(true, std::memory_order_seq_cst);
  ::close(fd);
  {
    std::lock_guard lock(channel->mutex);
    channel->reader_ended = true;
  }
  channel->changed.notify_all();
}

std::optional<std::filesystem::path> program_path() {
  // The shell's path as read at start: after a self-update /proc/self/exe names the old,
  // removed folder.
  const auto& exe = tarvik_platform::desktop::executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  auto dir = exe->parent_path();
  if (dir.filename() == kDevelopmentFolder && dir.has_parent_path() && dir.parent_path() != dir) {
    dir = dir.parent_path();
  }
  return dir / kEngineHostFileName;
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == value;
}

// The wait for the port line. A test build reads TARVIK_TEST_PORT_WAIT_MS (1 to 600,000
// milliseconds) in its place: the sanitizer builds' engine host decodes the bank several
// times slower than the program as it ships, so their end-to-end runs lengthen the wait.
std::chrono::milliseconds port_wait() {
#ifdef TARVIK_DESKTOP_TEST_HOOKS
  if (const char* v = std::getenv("TARVIK_TEST_PORT_WAIT_MS"); v != nullptr && *v != '\0') {  // NOLINT(concurrency-mt-unsafe)
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (*end == '\0' && ms >= 1 && ms <= 600'000) return std::chrono::milliseconds(ms);
  }
#endif
  return kPortWait;
}

void kill_and_reap(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::uint16_t> port_from_announcement(std::string_view line) {
  const std::string_view text = shell_text::trim_unicode(line);
  constexpr std::string_view kPrefix = "{\"port\":";
  if (text.size() < kPrefix.size() + 2 || !text.starts_with(kPrefix) || !text.ends_with('}')) return std::nullopt;
  const std::string_view number = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
  const auto value = shell_text::parse_plus_digits(number);
  if (!value || *value == 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

void finish(EngineStatus status) {
  std::optional<std::string> source;
  if (const auto* ready = std::get_if<Ready>(&status)) source = "ws://127.0.0.1:" + std::to_string(ready->port);
  {
    std::lock_guard lock(status_mutex);
    STATUS = std::move(status);
  }
  std::lock_guard lock(csp_mutex);
  if (!CSP_SOURCE) CSP_SOURCE = std::move(source);
}

std::optional<std::string> csp_source() {
  std::lock_guard lock(csp_mutex);
  if (!CSP_SOURCE) return std::nullopt;
  return *CSP_SOURCE;
}

std::optional<pid_t> child_pid() {
  std::lock_guard lock(child_mutex);
  if (!CHILD) return std::nullopt;
  return CHILD->pid;
}

void spawn(const std::optional<std::filesystem::path>& cache_root,
           const std::optional<std::filesystem::path>& library_root,
           const std::optional<std::filesystem::path>& bank_path) {
  const auto program = program_path();
  struct stat st {};
  if (!program || ::stat(program->c_str(), &st) != 0) {
    finish(Unavailable{"binary-missing"});
    return;
  }
  const bool audio = cache_root.has_value() && !env_is("TARVIK_ENGINE_AUDIO", "off");
  const bool no_duplex = audio && env_is("TARVIK_ENGINE_DUPLEX", "0");

  // Paths go as their raw bytes (Linux paths are bytes; the engine host reads them so).
  std::vector<std::string> args{program->native()};
  if (audio) args.emplace_back("--audio");
  if (no_duplex) args.emplace_back("--no-duplex");
  if (cache_root) {
    args.emplace_back("--audio-cache-dir");
    args.push_back(cache_root->native());
  }
  if (library_root) {
    args.emplace_back("--asset-library-dir");
    args.push_back(library_root->native());
  }
  bool bank = false;
  if (audio) {
    struct stat bank_st {};
    if (!bank_path || ::stat(bank_path->c_str(), &bank_st) != 0 || !S_ISREG(bank_st.st_mode)) {
      finish(Unavailable{"instrument-bank-missing"});
      return;
    }
    args.emplace_back("--instrument-bank-pinned");
    args.emplace_back("--instrument-bank");
    args.push_back(bank_path->native());
    bank = true;
  }

  // The audio platform's own choice, made the way the engine host's platform makes it
  // (a few milliseconds without a JACK server), before the child starts.
  std::optional<std::string> platform;
  if (audio) {
    if (auto driver = tarvik_platform::sim_audio::chosen_driver()) {
      platform = *driver == tarvik_platform::sim_audio::Driver::Jack ? "jack" : "simulated";
    }
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    tarvik_common::diag::write_line(tarvik_common::diag::kShell,
                                    std::string("could not spawn the engine host: ") + std::strerror(errno));
    finish(Unavailable{"spawn-failed"});
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  // The child keeps 0 to 2 only: never the shell's listener, cache or client sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (err != 0) {
    ::close(pipe_fds[0]);
    tarvik_common::diag::write_line(tarvik_common::diag::kShell,
                                    std::string("could not spawn the engine host: ") + std::strerror(err));
    finish(Unavailable{"spawn-failed"});
    return;
  }

  auto channel = std::make_shared<PortChannel>();
  try {
    std::thread(port_reader, pipe_fds[0], channel).detach();
  } catch (const std::system_error&) {
    ::close(pipe_fds[0]);
    kill_and_reap(pid);
    tarvik_common::diag::write_line(tarvik_common::diag::kShell, "failed to spawn thread");
    std::_Exit(101);
  }

  std::optional<std::uint16_t> port;
  {
    std::unique_lock lock(channel->mutex);
    channel->changed.wait_for(lock, port_wait(), [&] { return channel->sent || channel->reader_ended; });
    if (channel->sent) port = channel->port;
  }
  if (port) {
    {
      std::lock_guard lock(child_mutex);
      CHILD = ChildHandle{pid};
    }
    finish(Ready{*port, audio, bank, platform});
  } else {
    kill_and_reap(pid);
    finish(Unavailable{"no-port"});
  }
}

std::string status_body() {
  EngineStatus status;
  {
    std::lock_guard lock(status_mutex);
    status = STATUS;
  }
  if (const auto* ready = std::get_if<Ready>(&status)) {
    if (EXITED.load(std::memory_order_seq_cst)) return R"({"state":"unavailable","reason":"exited"})";
    std::string body = R"({"state":"ready","port":)" + std::to_string(ready->port) + R"(,"audio":)" +
                       (ready->audio ? "true" : "false") + R"(,"bank":)" + (ready->bank ? "true" : "false");
    // The platform word is one of two fixed ASCII texts, not escaped further.
    if (ready->audio_platform) body += R"(,"audioPlatform":")" + *ready->audio_platform + "\"";
    return body + "}";
  }
  return R"({"state":"unavailable","reason":")" + std::get<Unavailable>(status).reason + "\"}";
}

void handle_status(tarvik_platform::http::Request request) {
  tarvik_platform::http::Response response;
  response.status = 200;
  response.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  response.body = status_body();
  request.respond(std::move(response));
}

void shutdown() {
  std::optional<ChildHandle> child;
  {
    std::lock_guard lock(child_mutex);
    child.swap(CHILD);
  }
  if (!child) return;
  (void)::kill(child->pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    int status = 0;
    const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r != 0) break;  // ended (reaped) or the question failed
    std::this_thread::sleep_for(kShutdownPoll);
  }
}

}  // namespace tarvik_desktop_lib::engine_host
