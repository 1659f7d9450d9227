// The shell's local services when no thread can be started: the services host (the
// shell's setup step without a window) runs with its process limit (RLIMIT_NPROC) lowered
// once it serves, under a user of its own when the test runs as root (whom the limit does
// not bind). New HTTP clients and a MIDI bridge client are refused, with one line per
// cause and second at most, and
// the shell keeps answering; with the limit raised again everything is served as before.
// The limited user runs its own copy of the programs, in the test's folder: the build
// tree may lie under folders that user cannot enter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/gui_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A user no other process runs as, so the limit counts only the services host's threads.
constexpr uid_t kLimitedUser = 4'070'123;

int connect_shell() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(44631);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the shell sends on `fd` until `done` holds for it, the stream ends, or 10 s pass
// (the text read so far in every case; `ended` tells whether the stream ended).
std::string read_until(int fd, const std::function<bool(const std::string&)>& done, bool* ended = nullptr) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  if (ended) *ended = false;
  while (!done(got)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// One whole answer (head and a Content-Length body).
bool whole_answer(const std::string& text) {
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const auto at = text.find("Content-Length: ");
  if (at == std::string::npos || at > end) return true;
  return text.size() >= end + 4 + std::stoul(text.substr(at + 16));
}

const std::string kStatusRequest = "GET /engine-host.json HTTP/1.1\r\nHost: localhost:44631\r\n\r\n";
const std::string kMidiRequest =
    "GET /ws/midi HTTP/1.1\r\nHost: localhost:44631\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Origin: http://localhost:44631\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
    "13\r\n\r\n";

// The status answer on a connection of its own (none when the connection fails).
std::optional<std::string> status_on_new_connection() {
  const int fd = connect_shell();
  if (fd < 0) return std::nullopt;
  send_all(fd, kStatusRequest);
  std::string answer = read_until(fd, whole_answer);
  ::close(fd);
  return answer;
}

// `from` at `to` for the limited user: a hard link where both lie on one file system,
// else a copy; readable and runnable by everyone.
bool place_program(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error && !fs::copy_file(from, to, error)) return false;
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add, error);
  return !error;
}

// Becomes the limited user (when the test runs as root); false on a failure.
bool become_limited_user(bool root) {
  return !root ||
         (::setgroups(0, nullptr) == 0 && ::setresgid(kLimitedUser, kLimitedUser, kLimitedUser) == 0 &&
          ::setresuid(kLimitedUser, kLimitedUser, kLimitedUser) == 0);
}

// Sets the soft process limit of `pid` (the hard one stays): `lowered` gives 1, otherwise
// the hard limit. Another user's limits are only the same user's to change (the test's
// root may lack CAP_SYS_RESOURCE), so a helper process of that user does it.
bool set_thread_limit(pid_t pid, bool root, bool lowered) {
  const pid_t helper = ::fork();
  if (helper < 0) return false;
  if (helper == 0) {
    rlimit current{};
    if (!become_limited_user(root) || ::prlimit(pid, RLIMIT_NPROC, nullptr, &current) != 0) ::_exit(1);
    const rlimit wanted{lowered ? 1 : current.rlim_max, current.rlim_max};
    ::_exit(::prlimit(pid, RLIMIT_NPROC, &wanted, nullptr) == 0 ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ServicesThreadLimit, ClientsWithoutAThreadAreRefusedAndTheShellGoesOn) {
  char tmpl[] = "/tmp/tarvik-thread-limit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // The services host in bin/deps, the engine host it starts one folder up.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin / "deps");
  const std::string program = (bin / "deps" / "tarvik_services_host").string();
  ASSERT_TRUE(place_program(std::string(TARVIK_BIN_DIR) + "/deps/tarvik_services_host", program));
  ASSERT_TRUE(place_program(std::string(TARVIK_BIN_DIR) + "/tarvik-engine-host", bin / "tarvik-engine-host"));
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& p : {dir, home, bin, bin / "deps"}) ASSERT_EQ(::chown(p.c_str(), kLimitedUser, kLimitedUser), 0);
  }
  const fs::path err = dir / "stderr.txt";
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(err_fd, 0);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    if (!become_limited_user(root)) ::_exit(125);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(err_fd, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("TARVIK_TEST_MIDI_PORTS");
    ::setenv("TARVIK_ENGINE_AUDIO", "off", 1);
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(err_fd);
  const auto stop = [&] {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };

  // Serving: a keep-alive connection that is answered, and a second one whose thread is
  // running when it later asks for the MIDI bridge.
  int keep = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string answer;
  int early = 0;
  bool ended_early = false;
  while (std::chrono::steady_clock::now() < deadline) {
    keep = connect_shell();
    if (keep >= 0) break;
    if ((ended_early = ::waitpid(pid, &early, WNOHANG) == pid)) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(ended_early) << "the services host ended before it listened, status " << early << "\n"
                            << gui_test::read_all(err);
  ASSERT_GE(keep, 0) << "the services host did not listen on port 44631 within 60 s\n" << gui_test::read_all(err);
  send_all(keep, kStatusRequest);
  answer = read_until(keep, whole_answer);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer << gui_test::read_all(err);
  const int midi = connect_shell();
  send_all(midi, kStatusRequest);
  ASSERT_TRUE(read_until(midi, whole_answer).starts_with("HTTP/1.1 200"));

  // No thread can start any more.
  ASSERT_TRUE(set_thread_limit(pid, root, true));
  for (int i = 0; i < 3; ++i) {
    const auto refused = status_on_new_connection();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "") << "client " << i << " was answered";
  }
  ASSERT_TRUE(send_all(midi, kMidiRequest));
  bool ended = false;
  EXPECT_EQ(read_until(
                midi, [](const std::string&) { return false; }, &ended),
            "");
  EXPECT_TRUE(ended) << "the MIDI client's connection stays open";
  ::close(midi);
  // The next request on a running connection is answered.
  ASSERT_TRUE(send_all(keep, kStatusRequest));
  answer = read_until(keep, whole_answer);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // The refusals' lines: one per cause and second at most, so the three HTTP clients,
  // refused within a second or over a few on a loaded machine, give one to three.
  const std::string http_line = "tar.vik: connection refused: cannot start its thread: ";
  const std::string midi_line = "tar.vik: MIDI bridge client refused: cannot start its thread: ";
  const auto lines_in = [&] {
    const auto text = gui_test::read_all(err);
    return gui_test::count(text, http_line) >= 1 && gui_test::count(text, midi_line) == 1;
  };
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !lines_in() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string text = gui_test::read_all(err);
  // A line after held-back ones ends with " (N similar line(s) not printed)".
  const int http_lines = gui_test::count(text, http_line + "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(http_lines, 1) << text;
  EXPECT_LE(http_lines, 3) << text;
  EXPECT_EQ(gui_test::count(text, http_line), http_lines) << text;
  EXPECT_EQ(gui_test::count(text, midi_line + "Resource temporarily unavailable (os error 11)\n"), 1) << text;

  // With threads again, new clients are served: HTTP and the MIDI bridge.
  ASSERT_TRUE(set_thread_limit(pid, root, false));
  const auto served = status_on_new_connection();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->starts_with("HTTP/1.1 200")) << *served;
  const int again = connect_shell();
  send_all(again, kMidiRequest);
  const std::string upgraded = read_until(again, [](const std::string& t) {
    return t.find(R"({"type":"devices","devices":[]})") != std::string::npos;
  });
  ::close(again);
  EXPECT_TRUE(upgraded.starts_with("HTTP/1.1 101")) << upgraded;
  EXPECT_NE(upgraded.find(R"({"type":"devices","devices":[]})"), std::string::npos) << upgraded;
  ::close(keep);
  const int status = stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << gui_test::read_all(err);
  fs::remove_all(dir);
}

}  // namespace
