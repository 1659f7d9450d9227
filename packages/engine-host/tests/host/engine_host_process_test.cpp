// The engine host program as the desktop shell sees it: refusals, the port line, the
// origin guard, the parent watch and audio mode's one-connection rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/host_process.hpp"
#include "support/temp_dir.hpp"
#include "websocket.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace ws = tarvik_platform::websocket;
using tarvik_test::HostProcess;
using tarvik_test::run_engine_host;

struct RefusalCase {
  std::vector<std::string> args;
  std::string line;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.line; }
};

class EngineHostRefusal : public testing::TestWithParam<RefusalCase> {};

// Every refusal: exactly one "engine-host: " line on standard error, status 1, and
// nothing at all on standard output.
TEST_P(EngineHostRefusal, PrintsOneLineAndExitsWithoutAPort) {
  const auto& c = GetParam();
  const auto f = run_engine_host(c.args);
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "engine-host: " + c.line + "\n");
}

const std::string kDevicesNoAudio = "--input-device/--output-device require --audio: the stepped host opens no device";

INSTANTIATE_TEST_SUITE_P(
    Table, EngineHostRefusal,
    testing::Values(
        RefusalCase{{"--bogus"}, "unknown argument: --bogus"},
        RefusalCase{{"stray"}, "unknown argument: stray"},
        RefusalCase{{"--audio-cache-dir=/tmp"}, "unknown argument: --audio-cache-dir=/tmp"},
        RefusalCase{{"--Audio"}, "unknown argument: --Audio"},
        RefusalCase{{"--audio-cache-dir", "relative/dir"}, "--audio-cache-dir requires an absolute path"},
        RefusalCase{{"--asset-library-dir", "lib"}, "--asset-library-dir requires an absolute path"},
        RefusalCase{{"--audio-cache-dir"}, "--audio-cache-dir requires an absolute path"},
        RefusalCase{{"--asset-library-dir"}, "--asset-library-dir requires an absolute path"},
        RefusalCase{{"--instrument-bank"}, "--instrument-bank requires a path"},
        RefusalCase{{"--audio", "--input-device"}, "--input-device and --output-device each require a UID"},
        RefusalCase{{"--audio", "--input-device", "-x", "--output-device", "o"},
                    "--input-device and --output-device each require a UID"},
        RefusalCase{{"--audio", "--input-device", "in"},
                    "--input-device requires --output-device: pass both named UIDs"},
        RefusalCase{{"--audio", "--output-device", "out"},
                    "--output-device requires --input-device: pass both named UIDs"},
        RefusalCase{{"--input-device", "in", "--output-device", "out"}, kDevicesNoAudio},
        RefusalCase{{"--audio", "--no-duplex", "--input-device", "in", "--output-device", "out"},
                    "--input-device/--output-device cannot be combined with --no-duplex"},
        RefusalCase{{"--tone"}, "--tone requires --audio: the stepped host opens no device"},
        RefusalCase{{"--audio", "--contract-test-recording"},
                    "--contract-test-recording cannot be combined with --audio"},
        RefusalCase{{"--audio", "--contract-test-preview"}, "--contract-test-preview cannot be combined with --audio"},
        RefusalCase{{"--contract-test-preview", "--audio-cache-dir", "/tmp"},
                    "--audio-cache-dir cannot be combined with --contract-test-preview: the preview contract host "
                    "registers its sources in memory"},
        RefusalCase{{"--contract-test-preview", "--contract-test-recording"},
                    "--contract-test-preview cannot be combined with --contract-test-recording"},
        RefusalCase{{"--instrument-bank", "--audio"},
                    "--instrument-bank requires --audio: the stepped host opens no device"},
        RefusalCase{{"--audio", "--tone", "--instrument-bank", "/b.sf3"},
                    "--instrument-bank cannot be combined with --tone: the tone diagnostic renders no session"},
        RefusalCase{{"--audio-cache-dir", "/x/cache", "--asset-library-dir", "/x/cache/lib"},
                    "--asset-library-dir must not equal or nest with --audio-cache-dir: the library is durable and "
                    "the cache is disposable"},
        RefusalCase{{"--audio-cache-dir", "/x/cache/", "--asset-library-dir", "/x/cache"},
                    "--asset-library-dir must not equal or nest with --audio-cache-dir: the library is durable and "
                    "the cache is disposable"},
        RefusalCase{{"--audio", "--duplex", "--no-duplex"},
                    "--duplex cannot be combined with --no-duplex: pass one or neither"},
        RefusalCase{{"--duplex"}, "--duplex requires --audio: the stepped host opens no device"},
        RefusalCase{{"--no-duplex"}, "--no-duplex requires --audio: the stepped host opens no device"},
        RefusalCase{{"--audio", "--instrument-bank", "/nonexistent/bank.sf3"},
                    "instrument bank unavailable: reading /nonexistent/bank.sf3: No such file or directory (os error "
                    "2)"}));

TEST(EngineHostStartup, AudioWithoutAnOutputDeviceIsRefused) {
  const auto f = run_engine_host({"--audio"}, {"TARVIK_SIM_AUDIO_DEVICES=none"});
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "engine-host: --audio has no usable output device, refusing to announce a port: NoOutputDevice\n");
}

// The raw paths are siblings, but the cache is a link to the library: the check on the
// canonical paths after opening the library refuses them.
TEST(EngineHostStartup, CanonicalCacheInsideTheLibraryIsRefused) {
  tarvik_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "library" / "cache");
  std::filesystem::create_directory_symlink(dir.path() / "library" / "cache", dir.path() / "cache-link");
  const auto f = run_engine_host({"--audio-cache-dir", (dir.path() / "cache-link").string(), "--asset-library-dir",
                                  (dir.path() / "library").string()});
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err,
            "engine-host: --asset-library-dir must not equal or nest with --audio-cache-dir: the library is durable "
            "and the cache is disposable\n");
}

TEST(EngineHostStartup, UnusableLibraryAndCacheRootsAreRefused) {
  tarvik_test::TempDir dir;
  const auto file = dir.path() / "plain-file";
  { std::ofstream(file) << "x"; }
  auto f = run_engine_host({"--asset-library-dir", (file / "lib").string()});
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err.rfind("engine-host: --asset-library-dir is unusable: ", 0), 0u) << f.err;
  f = run_engine_host({"--audio-cache-dir", (dir.path() / "missing").string()});
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err.rfind("engine-host: ", 0), 0u);
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1);
}

// Once nothing more can refuse the start, the host names the processor form its kernels
// run, in one line and only once, before its port line; a refusal stays its one line
// alone (the table above).
TEST(EngineHostStartup, NamesTheProcessorFormOnceTheStartIsAccepted) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--contract-test-preview"},
        std::vector<std::string>{"--contract-test-recording"}}) {
    HostProcess host(args);
    ASSERT_NE(host.port(), 0);
    host.kill_and_drain_stdout();
    EXPECT_EQ(host.next_err_line(), tarvik_test::processor_form_line());
    EXPECT_EQ(host.next_err_line(), std::nullopt);
  }
}

TEST(EngineHostListener, AnnouncesExactlyOnePortLineAndServesSeveralConnections) {
  tarvik_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "cache");
  std::filesystem::create_directories(dir.path() / "cache2");
  HostProcess host({"--audio-cache-dir", (dir.path() / "cache").string(), "--asset-library-dir",
                    (dir.path() / "cache2").string()});
  const std::string line = host.port_line();
  const std::string prefix = "{\"port\":";
  ASSERT_GT(line.size(), prefix.size() + 2) << line;
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(line.substr(line.size() - 2), "}\n");
  const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - 2);
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) << line;
  EXPECT_NE(digits.front(), '0');
  EXPECT_EQ(std::to_string(host.port()), digits);
  // The library's kind folders exist before the port is announced.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "cache2" / "nam-model"));
  std::vector<ws::Connection> open;
  for (int i = 0; i < 3; ++i) {
    auto c = ws::Connection::connect(*ws::Socket::connect_loopback(host.port()), ws::Settings{});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    open.push_back(std::move(*c));
  }
  for (auto& c : open) {
    ASSERT_TRUE(c.send_close(1000));
    auto m = c.read();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->kind, ws::MessageKind::Close);
  }
  EXPECT_EQ(host.kill_and_drain_stdout(), "");
}

struct OriginCase {
  std::optional<std::string> origin;
  bool accepted;
};

TEST(EngineHostListener, OriginGuardAcceptsNoneOrTheExactOrigin) {
  HostProcess host({});
  const std::vector<OriginCase> cases = {
      {std::nullopt, true},
      {"http://localhost:44631", true},
      {"HTTP://LOCALHOST:44631", false},
      {"http://localhost:44631/", false},
      {"", false},
      {"http://127.0.0.1:44631", false},
  };
  for (const auto& c : cases) {
    std::vector<ws::Header> headers;
    if (c.origin) headers.push_back({"Origin", *c.origin});
    auto conn = ws::Connection::connect(*ws::Socket::connect_loopback(host.port()), ws::Settings{}, "/any/path",
                                        headers);
    const std::string label = c.origin.value_or("(none)");
    if (c.accepted) {
      ASSERT_TRUE(conn.has_value()) << label << ": " << conn.error().message();
      EXPECT_TRUE(conn->send_close(1000));
    } else {
      ASSERT_FALSE(conn.has_value()) << label;
      EXPECT_EQ(conn.error().http_status(), 403u) << label;
      EXPECT_EQ(conn.error().body(), "origin not allowed") << label;
    }
  }
}

// The test process is a subreaper: when the host's parent goes, the host is adopted by
// this process, not by process 1, and must still notice and exit with status 0.
TEST(EngineHostParentWatch, ExitsWithStatusZeroWhenItsParentGoes) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pid_pipe[2], go_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe2(pid_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  std::string path = tarvik_test::engine_host_path();
  char* argv[] = {path.data(), nullptr};
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t host = ::fork();
    if (host == 0) {
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    (void)!::write(pid_pipe[1], &host, sizeof host);
    char c;
    ::close(go_pipe[1]);
    (void)!::read(go_pipe[0], &c, 1);  // until the test lets go
    ::_exit(0);
  }
  ::close(out_pipe[1]);
  ::close(go_pipe[0]);
  pid_t host = -1;
  ASSERT_EQ(::read(pid_pipe[0], &host, sizeof host), static_cast<ssize_t>(sizeof host));
  // The port line means the host has recorded its parent (the middle process).
  char buf[64];
  ASSERT_GT(::read(out_pipe[0], buf, sizeof buf), 0);
  ::close(go_pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  // Bounded wait (the host checks every 500 ms); a host that never exits fails here.
  pid_t reaped = 0;
  for (int i = 0; i < 200 && reaped == 0; ++i) {
    reaped = ::waitpid(host, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (reaped == 0) {
    ::kill(host, SIGKILL);
    ::waitpid(host, &status, 0);
    FAIL() << "the engine host outlived its parent";
  }
  ASSERT_EQ(reaped, host);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out_pipe[0]);
  ::close(pid_pipe[0]);
  ::close(pid_pipe[1]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Reads standard error up to the first line equal to `wanted`; false at its end.
bool skip_to_line(HostProcess& host, const std::string& wanted) {
  while (auto line = host.next_err_line()) {
    if (*line == wanted) return true;
  }
  return false;
}

// Audio mode serves one connection at a time: a second one is refused with a line on
// standard error and a closed socket; after the first has ended the next is served.
TEST(EngineHostAudioMode, RefusesASecondConnectionWhileOneIsOpen) {
  HostProcess host({"--audio"});
  const auto port = host.port();
  const std::string refused = "engine-host: --audio serves one connection at a time; refusing another";
  auto first = ws::Socket::connect_loopback(port);
  ASSERT_TRUE(first.has_value());
  // The first connection is being served (its handshake waits for our request).
  {
    auto second = ws::Socket::connect_loopback(port);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(skip_to_line(host, refused));
    char c;
    EXPECT_LE(::recv(second->fd(), &c, 1, 0), 0);
  }
  auto c = ws::Connection::connect(std::move(*first), ws::Settings{});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(c->send_close(ws::close_code::kNormal, "").has_value());
  // Events may come before the host's answering close.
  std::optional<ws::Message> m;
  do {
    auto read = c->read();
    ASSERT_TRUE(read.has_value());
    m = std::move(*read);
  } while (m->kind != ws::MessageKind::Close);
  // The teardown's last line; a plain close is no fault, so no "audio connection ended".
  EXPECT_TRUE(skip_to_line(host, "engine-host: connection ended, 0 dropped event(s)"));
  // The busy flag is cleared as the connection thread's last act, just after its line.
  for (int attempt = 0;; ++attempt) {
    auto next = ws::Connection::connect(*ws::Socket::connect_loopback(port), ws::Settings{});
    if (next.has_value()) break;
    ASSERT_LT(attempt, 100) << next.error().message();
    // Refused again: its line is held back when another refusal's line went out less
    // than a second ago (refusal lines come at most once a second), so none is awaited.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace

namespace {
namespace TARVIK_UNITY_ID {

// Nobody reads the port line (the reading end is closed): the write fails, the host
// says so in one line and ends with status 1 instead of dying of SIGPIPE.
TEST(EngineHostListener, UnwritablePortLineEndsStartUpWithStatusOne) {
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::close(out[0]);
  std::string path = tarvik_test::engine_host_path();
  char* argv[] = {path.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, tarvik_test::processor_form_line() + "\nengine-host: writing the port line: Broken pipe (os error 32)\n");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
