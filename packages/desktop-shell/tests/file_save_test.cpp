// The file-save broker: the command's rules with a scripted save dialog, uploads through
// the shell's dispatcher on a test port (curl and raw sockets), journal recovery and
// shutdown during an upload.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "asset_server.hpp"
#include "file_save.hpp"
#include "shell_services.hpp"

// POSIX leaves this declaration to the program; the last test passes it to posix_spawn so the
// probe inherits this process's environment.
extern char** environ;

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
namespace fsv = tarvik_desktop_lib::file_save;
namespace as = tarvik_desktop_lib::asset_server;
namespace http = tarvik_platform::http;
using namespace std::chrono_literals;

// Returns standard output alone and drops the exit status, so a curl that fails to connect shows
// up as an empty answer in the caller's comparison.
std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A file that cannot be opened gives an empty string rather than an error, which lets the polling
// loops below call this before the journal exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process id keeps parallel runs apart, and remove_all clears what an earlier run with the
// same id left. Two tests in one process must pass different names.
fs::path fresh(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("save-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Matches by name prefix among the direct entries of the folder, so the answer does not depend on
// the random part of a temporary's name.
bool has_temp(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tar-vik-file-save-")) return true;
  }
  return false;
}

// Only a whole name of "." or ".." is a traversal component: "../x" is reported for its separator,
// and "..." is accepted. The bytes C2 85 are U+0085, a control character beyond ASCII, while C3 BC
// is an ordinary letter. That literal is split because a hex escape would otherwise take in the
// following "b".
TEST(FileSave, FileNameRulesInOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", "filename must not be empty"},
      {".", "filename must not be a traversal component"},
      {"..", "filename must not be a traversal component"},
      {"a/b", "filename must not contain path separators"},
      {"a\\b", "filename must not contain path separators"},
      {"../x", "filename must not contain path separators"},
      {"a\tb", "filename must not contain control characters"},
      {"a\xC2\x85" "b", "filename must not contain control characters"},
      {"a\x7F", "filename must not contain control characters"},
      {"...", std::nullopt},
      {".hidden", std::nullopt},
      {"mix \xC3\xBC.wav", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(fsv::validate_filename(name), expected) << name;
  }
}

TEST(FileSave, CommandLimitsCancelAndOneSaveAtATime) {
  const fs::path dir = fresh("command");
  fsv::FileSaveBroker broker;
  // Passed wherever the command must refuse before asking the user. Returning no path lets a
  // wrongly opened dialog end as a cancel, so the test goes on to its other checks.
  const fsv::SaveDialog never = [](std::string_view) -> std::optional<fs::path> {
    ADD_FAILURE() << "dialog opened";
    return std::nullopt;
  };
  EXPECT_EQ(fsv::begin_file_save("a.wav", 5, broker, never).error(), "file-save cleanup journal is unavailable");
  ASSERT_TRUE(broker.configure_journal(dir / "data").has_value());
  EXPECT_EQ(fsv::begin_file_save("a.wav", fsv::kMaxDeclaredSize + 1, broker, never).error(),
            "declared file size is too large");
  EXPECT_EQ(fsv::begin_file_save("", 5, broker, never).error(), "filename must not be empty");

  std::string suggested;
  // The limit is inclusive: kMaxDeclaredSize gets as far as the dialog, while one byte more was
  // refused above.
  const auto cancelled = fsv::begin_file_save("a.wav", fsv::kMaxDeclaredSize, broker, [&](std::string_view n) {
    suggested = n;
    return std::optional<fs::path>();
  });
  // The result has two layers: the outer one holds a value because a cancel is no error, and the
  // inner optional is empty because no token was issued.
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_EQ(suggested, "a.wav");
  EXPECT_EQ(broker.phase_name(), "idle");

  // While the dialog is open a second command is refused.
  std::optional<std::string> inner;
  // The second command runs inside the first one's dialog callback, so the overlap is certain
  // without a second thread. Its refusal must not disturb the outer save, which still arms.
  const auto token = fsv::begin_file_save("a.wav", 5, broker, [&](std::string_view) {
    inner = fsv::begin_file_save("b.wav", 5, broker, never).error();
    return std::optional<fs::path>(dir / "a.wav");
  });
  EXPECT_EQ(inner, "a file save is already active");
  ASSERT_TRUE(token.has_value() && token->has_value());
  // 43 characters is what unpadded base64url needs for 32 bytes: 256 bits at 6 bits each, rounded
  // up. upload_path accepts this length and refuses 42 plus a dot, or 44.
  EXPECT_EQ((*token)->size(), 43u);
  EXPECT_EQ(broker.phase_name(), "armed");
  // The broker is armed by now, so a late dialog result has no open selection to complete and is
  // refused.
  EXPECT_EQ(broker.complete_selection(99, dir / "x", 1).error(), "file-save selection is no longer active");
}

TEST(FileSave, ArgumentDecodingAndTargets) {
  // 8589934592 is 2 to the power of 33, so a length cut to 32 bits would come out as 0.
  EXPECT_EQ(fsv::decode_begin_arguments(R"({"filename":"a","byteLength":8589934592})")->byte_length, 8589934592u);
  // Negative, fractional, missing and wrongly typed fields are refused, as are a non-object and
  // broken JSON. The last number is 2 to the power of 64, one more than an unsigned 64-bit integer
  // can hold.
  for (const char* bad : {R"({"filename":"a","byteLength":-1})", R"({"filename":"a","byteLength":1.5})",
                          R"({"filename":"a"})", R"({"filename":1,"byteLength":1})", R"([1])", "{",
                          R"({"filename":"a","byteLength":18446744073709551616})"}) {
    EXPECT_FALSE(fsv::decode_begin_arguments(bad).has_value()) << bad;
  }
  const std::string token(43, 'A');
  EXPECT_EQ(fsv::upload_path("/file-save/" + token), token);
  EXPECT_EQ(fsv::upload_path("/file-save/" + token + "?x=1"), std::nullopt);
  // The right length with a character outside the base64url alphabet, so the alphabet is checked
  // as well as the length.
  EXPECT_EQ(fsv::upload_path("/file-save/" + std::string(42, 'A') + "."), std::nullopt);
  EXPECT_EQ(fsv::upload_path("/file-save/" + std::string(44, 'A')), std::nullopt);
  // FB FF 00 splits into the 6-bit values 62, 63, 60 and 0, that is "-", "_", "8" and "A". The
  // first two are where base64url differs from plain base64, which has "+" and "/".
  const unsigned char bytes[] = {0xfb, 0xff, 0x00};
  EXPECT_EQ(fsv::base64_url(bytes), "-_8A");
}

// The dispatcher with the broker's workers; the clock can be moved forward.
class SaveServer : public ::testing::Test {
 protected:
  // The journal comes first because begin_file_save refuses to work without one. The services must
  // be filled in before the dispatcher thread starts reading them, and port 0 lets the system
  // choose a free port.
  void SetUp() override {
    dir_ = fresh("server");
    ASSERT_TRUE(broker_.configure_journal(dir_ / "data").has_value());
    sender_.emplace(fsv::spawn_workers(broker_));
    services_.file_save_target_ok = [](std::string_view t) { return fsv::upload_path(t).has_value(); };
    services_.offer_file_save = [this](http::Request r, std::optional<std::uint64_t> d) { return sender_->offer(std::move(r), d); };
    server_ = std::move(*as::create_http_server_on("127.0.0.1", 0));
    dispatcher_ = std::thread([this] { as::serve_assets(server_, as::AssetLookup::embedded(), services_); });
  }
  // join() waits for serve_assets to return, so the server has to be stopped first. Joining here
  // also ends the thread's use of the members before they are destroyed.
  void TearDown() override {
    server_.stop();
    dispatcher_.join();
  }
  // Goes through the real command with a dialog that picks out.txt at once. The size is what the
  // upload will be held to; the two value() calls unwrap the result and then the optional token.
  std::string arm(std::uint64_t size) {
    auto t = fsv::begin_file_save("out.txt", size, broker_, [&](std::string_view) {
      return std::optional<fs::path>(dir_ / "out.txt");
    });
    return t.value().value();
  }
  // The data becomes a printf format inside single quotes, so it must hold no percent sign,
  // backslash or quote. extra goes into the command line unquoted and may carry several curl
  // arguments. The headers name port 44631 although the connection goes to the test port, and -i
  // puts the response head into the answer for status() and body().
  std::string put(const std::string& token, const std::string& data, const std::string& extra = "") {
    return run("printf '" + data + "' | curl -s -i -H 'Host: localhost:44631' -H 'Origin: http://localhost:44631' " + extra +
               " -X PUT --data-binary @- http://127.0.0.1:" + std::to_string(server_.port()) + "/file-save/" + token);
  }
  static std::string status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
  static std::string body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

  // Atomic because a test changes it while the broker may read the clock on another thread. It
  // stands before broker_ so that it outlives the clock function using it.
  std::atomic<std::int64_t> offset_s_{0};
  fs::path dir_;
  fsv::FileSaveBroker broker_{[this] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset_s_.load()); }};
  // Empty until SetUp, since the workers start only after the journal is configured. Declared
  // after broker_, it is destroyed before the broker it serves.
  std::optional<fsv::UploadSender> sender_;
  as::Services services_;
  http::Server server_;
  std::thread dispatcher_;
};

TEST_F(SaveServer, SavedOnceThenConflict) {
  const std::string token = arm(5);
  const std::string a = put(token, "hello");
  EXPECT_EQ(status(a), "HTTP/1.1 201 Created");
  EXPECT_NE(a.find("Content-Type: application/json\r\nCache-Control: no-store\r\n"), std::string::npos) << a;
  EXPECT_EQ(body(a), R"({"status":"saved","bytes":5})");
  EXPECT_EQ(slurp(dir_ / "out.txt"), "hello");
  EXPECT_FALSE(has_temp(dir_));
  // The folder is resolved with canonical so that the check looks at the real location even when
  // the test folder is reached through a link.
  EXPECT_FALSE(fs::exists(fs::canonical(dir_ / "data") / "file-save-active-temp"));
  // The first upload used up the token, so repeating the very same request is a conflict and not a
  // second save.
  const std::string again = put(token, "hello");
  EXPECT_EQ(status(again), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(body(again), "Conflict");
  EXPECT_EQ(broker_.phase_name(), "idle");
}

// lstat reports on a link itself, not its target. The mask keeps the set-id and sticky bits beside
// the permissions, without which 06755 and 0755 would look alike.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(SaveServer, SavingOverAFileKeepsItsModeWithoutSetIdBits) {
  struct Case {
    mode_t before, after;
  };
  // The permission bits survive and the special ones do not: 06755 loses set-user-id and
  // set-group-id, and 01604 loses the sticky bit.
  for (const auto& c : std::vector<Case>{{0600, 0600}, {0640, 0640}, {0755, 0755}, {06755, 0755}, {01604, 0604}}) {
    std::ofstream(dir_ / "out.txt") << "old";
    // Set after the content is written, because the umask shapes a new file's mode and a write can
    // clear set-id bits.
    ASSERT_EQ(::chmod((dir_ / "out.txt").c_str(), c.before), 0);
    EXPECT_EQ(status(put(arm(5), "hello")), "HTTP/1.1 201 Created");
    EXPECT_EQ(slurp(dir_ / "out.txt"), "hello");
    EXPECT_EQ(mode_of(dir_ / "out.txt"), c.after) << std::oct << c.before;
  }
  // While a save runs, its journal is the user's alone.
  const fs::path journal = fs::canonical(dir_ / "data") / "file-save-active-temp";
  // Written directly because a finished save removes its journal, leaving no mode to look at.
  ASSERT_TRUE(fsv::Journal::write_record(journal, "planned", dir_ / "x"));
  EXPECT_EQ(mode_of(journal), 0600u);
}

TEST(ShellDataFolder, IsTheUsersAlone) {
  const fs::path dir = fresh("data-folder");
  // Made afresh: 0700 from the start.
  const fs::path made = dir / "share" / "com.tarvik.desktop";
  ASSERT_TRUE(tarvik_desktop_lib::shell_services::prepare_data_folder(made));
  EXPECT_EQ(mode_of(made), 0700u);
  // Left open by an earlier build: closed.
  const fs::path open = dir / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_TRUE(tarvik_desktop_lib::shell_services::prepare_data_folder(open));
  EXPECT_EQ(mode_of(open), 0700u);
  // A link in its place is not followed.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  // An explicit 0755 makes a followed link visible, since tightening the target would turn it into
  // 0700.
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  fs::create_directory_symlink(elsewhere, dir / "linked");
  EXPECT_FALSE(tarvik_desktop_lib::shell_services::prepare_data_folder(dir / "linked"));
  EXPECT_EQ(mode_of(elsewhere), 0755u);
}

// Each refused upload returns the broker to idle, so every attempt has to arm again for a new
// token.
TEST_F(SaveServer, WrongLengthsAndTheDeadline) {
  std::ofstream(dir_ / "out.txt") << "old";
  std::string token = arm(5);
  // curl announces six bytes here against the five declared, so the length header alone gives the
  // mismatch away.
  EXPECT_EQ(status(put(token, "hello!")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(broker_.phase_name(), "idle");
  // Chunked requests announce no total, so the mismatch shows only in the bytes received: four are
  // too few and six too many. Either way the old file stays and the temporary goes.
  for (const std::string& data : std::vector<std::string>{"hell", "hello!"}) {
    token = arm(5);
    EXPECT_EQ(status(put(token, data, "-H 'Transfer-Encoding: chunked'")), "HTTP/1.1 400 Bad Request") << data;
    EXPECT_EQ(slurp(dir_ / "out.txt"), "old");
    EXPECT_FALSE(has_temp(dir_));
  }
  token = arm(5);
  // Moves the broker's clock 300 seconds on between arming and upload, which puts the token past
  // its deadline without any waiting.
  offset_s_ = 300;
  EXPECT_EQ(status(put(token, "hello")), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(broker_.phase_name(), "idle");
  offset_s_ = 0;
  // A second arming voids the first token.
  const std::string first = arm(5);
  const std::string second = arm(5);
  EXPECT_EQ(status(put(first, "hello")), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(status(put(second, "hello")), "HTTP/1.1 201 Created");
}

TEST_F(SaveServer, ShutdownDuringAnUploadLeavesNothing) {
  std::ofstream(dir_ / "out.txt") << "old";
  const std::string token = arm(10);
  // A raw socket is used because the body must stop halfway: ten bytes are announced and five
  // sent, which holds the worker in the middle of the upload.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "PUT /file-save/" + token +
                           " HTTP/1.1\r\nHost: localhost:44631\r\nOrigin: http://localhost:44631\r\nContent-Length: 10\r\n\r\nhello";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const fs::path journal = fs::canonical(dir_ / "data") / "file-save-active-temp";
  // Waits up to about five seconds (500 times 10 ms). Once the record reads "created" the
  // temporary exists, so shutdown has something to clean up.
  for (int i = 0; i < 500 && !slurp(journal).starts_with("created\n"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(has_temp(dir_));
  // Nothing waits between this call and the checks after it, so the temporary and the journal must
  // be gone by the time it returns.
  broker_.shutdown();
  EXPECT_FALSE(has_temp(dir_));
  EXPECT_FALSE(fs::exists(fs::canonical(dir_ / "data") / "file-save-active-temp"));
  ::send(fd, "world", 5, MSG_NOSIGNAL);
  std::string answer;
  pollfd p{fd, POLLIN, 0};
  // Reads until the response head is complete, the peer closes, or five seconds pass in silence.
  // The body was completed after the shutdown, yet the answer must be a failure because nothing
  // was saved.
  while (::poll(&p, 1, 5000) > 0) {
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(slurp(dir_ / "out.txt"), "old");
  EXPECT_FALSE(has_temp(dir_));
}

// Recovery happens inside configure_journal. It deletes a file only when the record says "created"
// and gives an absolute path whose name is the prefix plus 22 characters. The journal itself goes
// whatever it said, so a bad record cannot come back at the next start.
TEST(FileSave, JournalRecovery) {
  const fs::path dir = fresh("journal");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  const fs::path journal = data / "file-save-active-temp";
  const fs::path temp = dir / (".tar-vik-file-save-" + std::string(22, 'x'));
  struct Case {
    std::string record;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"created\n" + temp.string(), true},
      {"created\r\n" + temp.string(), true},
      {"planned\n" + temp.string(), false},
      {"created\n.tar-vik-file-save-" + std::string(22, 'x'), false},
      {"created\n" + (dir / "other.txt").string(), false},
      {"created\n" + (dir / (".tar-vik-file-save-" + std::string(21, 'x'))).string(), false},
      {"created", false},
  };
  for (const auto& c : cases) {
    // Every file is made again in each round, because the round before may have deleted the
    // temporary. The one with 21 characters really exists, so its case tests the name rule and not
    // a missing file.
    std::ofstream(temp) << "t";
    std::ofstream(dir / "other.txt") << "o";
    std::ofstream(dir / (".tar-vik-file-save-" + std::string(21, 'x'))) << "s";
    std::ofstream(journal) << c.record;
    std::ofstream(data / "file-save-active-temp.tmp") << "stale";
    fsv::FileSaveBroker broker;
    ASSERT_TRUE(broker.configure_journal(data).has_value());
    EXPECT_EQ(!fs::exists(temp), c.deleted) << c.record;
    EXPECT_TRUE(fs::exists(dir / "other.txt"));
    EXPECT_FALSE(fs::exists(journal)) << c.record;
    EXPECT_FALSE(fs::exists(data / "file-save-active-temp.tmp"));
  }
  // A link named like a temporary is never followed or removed.
  fs::remove(temp);
  fs::create_symlink(dir / "other.txt", temp);
  std::ofstream(journal) << "created\n" + temp.string();
  fsv::FileSaveBroker broker;
  ASSERT_TRUE(broker.configure_journal(data).has_value());
  EXPECT_TRUE(fs::is_symlink(temp));
  EXPECT_TRUE(fs::exists(dir / "other.txt"));
  EXPECT_EQ(fsv::Journal::write_record(journal, "planned", "relative").error().message(), "temporary path must be absolute");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace

namespace {
namespace TARVIK_UNITY_ID {

// SIGKILL gives a process no chance to clean up, so this needs a real second process: the probe
// arms a 100-byte save, is killed during the upload, and a new broker on the same data folder does
// the recovery.
TEST(FileSave, AKilledShellLeavesAJournalTheNextStartCleans) {
  const fs::path dir = fresh("killed");
  const fs::path data = dir / "data";
  const std::string program = std::string(TARVIK_BIN_DIR) + "/file_save_probe";
  const std::string data_arg = data.string(), target_arg = (dir / "out.bin").string();
  const char* argv[] = {program.c_str(), data_arg.c_str(), target_arg.c_str(), "100", nullptr};
  int out[2];
  // Close-on-exec keeps both pipe ends out of the probe; the duplicate made on descriptor 1 lacks
  // the flag and becomes its standard output.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  FILE* from = ::fdopen(out[0], "r");
  char line[128] = {};
  // This process has closed its own write end, so a probe that exits without printing gives end of
  // file here instead of blocking the test.
  ASSERT_NE(std::fgets(line, sizeof line, from), nullptr);
  std::fclose(from);
  std::istringstream in(line);
  int port = 0;
  std::string token;
  in >> port >> token;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Four of the 100 announced bytes are sent, so the upload cannot finish before the kill.
  const std::string head = "PUT /file-save/" + token +
                           " HTTP/1.1\r\nHost: localhost:44631\r\nOrigin: http://localhost:44631\r\nContent-Length: 100\r\n\r\nhalf";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // Killed once the journal says "created" (a "planned" temporary is left by design).
  const fs::path journal_file = data / "file-save-active-temp";
  for (int i = 0; i < 500 && !slurp(journal_file).starts_with("created\n"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(has_temp(dir));
  ::kill(pid, SIGKILL);
  // Waiting reaps the probe and makes sure it has ended before its files are examined.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  const fs::path journal = fs::canonical(data) / "file-save-active-temp";
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_TRUE(slurp(journal).starts_with("created\n" + dir.string() + "/.tar-vik-file-save-"));
  // Stands for the next start of the shell: it shares nothing with the killed process but the data
  // folder.
  fsv::FileSaveBroker next;
  ASSERT_TRUE(next.configure_journal(data).has_value());
  EXPECT_FALSE(has_temp(dir));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(dir / "out.bin"));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
