// The engine-host launcher, each launch in a process of its own (the launcher's state is
// process-wide): the probe program is copied beside a fake engine host (a shell script
// that writes what the real one never writes) or below the build's real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine_host.hpp"

extern char** environ;

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
namespace eh = tarvik_desktop_lib::engine_host;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const fs::path kBin = TARVIK_BIN_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls `done` every 10 ms until it holds or `limit` has passed; whether it held.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The launcher's wait for the port line, lengthened through its test hook: a launch is
// decided by what the engine host writes, never by how busy the machine is. The one test
// of the real 2-second wait passes an empty value (the launcher then keeps its own).
constexpr const char* kPortWaitHook = "TARVIK_TEST_PORT_WAIT_MS";
constexpr std::chrono::milliseconds kLongPortWait = 60s;
// How long a test waits for one line of the probe: the launch itself is bounded by the
// lengthened port wait.
constexpr std::chrono::milliseconds kProbeLineWait = 120s;

// A fresh folder under the test temporary directory.
fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("launch-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_script(const fs::path& path, const std::string& body, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, perms);
}

// One run of the probe: started with its arguments and environment overrides (the port
// wait lengthened unless they say otherwise), its first line parsed; commands answered one
// line each, each awaited for at most kProbeLineWait.
class Probe {
 public:
  Probe(const fs::path& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const fs::path& stderr_file) {
    // The overrides replace inherited entries of the same name; an empty value removes
    // the name. The audio platform is the simulated one and the port wait the lengthened
    // one unless the test says otherwise.
    std::map<std::string, std::string> given{{"TARVIK_SIM_AUDIO_DRIVER", "timer"},
                                             {kPortWaitHook, std::to_string(kLongPortWait.count())}};
    for (const auto& [k, v] : env) given[k] = v;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("TARVIK_ENGINE_") || given.contains(entry.substr(0, entry.find('=')))) continue;
      env_strings.push_back(entry);
    }
    for (const auto& [k, v] : given) {
      if (!v.empty()) env_strings.push_back(k + "=" + v);
    }
    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = out[0];
    first = Json::parse(line(), nullptr, false);
  }
  ~Probe() {
    std::fclose(to_);
    ::close(from_);
    // The probe ends when its input closes; one that does not is killed.
    if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, kProbeLineWait)) {
      ADD_FAILURE() << "the launch probe did not end within " << kProbeLineWait.count() << " ms of its input closing";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The probe's next line without its line feed; empty at its end or when none came
  // within kProbeLineWait (a failure that says so).
  std::string line() {
    const auto end = std::chrono::steady_clock::now() + kProbeLineWait;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string s = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return s;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        ADD_FAILURE() << "no line from the launch probe within " << kProbeLineWait.count() << " ms";
        return {};
      }
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string command(const std::string& c) {
    std::fputs((c + "\n").c_str(), to_);
    std::fflush(to_);
    return line();
  }
  Json first;

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  int from_ = -1;
  std::string buffer_;
};

// A folder holding the probe and a fake engine host with `script` as its body.
struct FakeSetup {
  fs::path dir;
  fs::path probe;
  explicit FakeSetup(const std::string& name, const std::string& script,
                     fs::perms perms = fs::perms::owner_all) {
    dir = fresh_dir(name);
    probe = dir / "engine_host_launch_probe";
    fs::copy_file(kBin / "engine_host_launch_probe", probe);
    if (!script.empty()) write_script(dir / "tarvik-engine-host", script, perms);
  }
  std::unique_ptr<Probe> launch(std::vector<std::string> args = {"-", "-", "-"},
                                const std::map<std::string, std::string>& env = {}) {
    return std::make_unique<Probe>(probe, args, env, dir / "stderr.txt");
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(EngineHostAnnouncement, PortLineRules) {
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"{\"port\":53121}", 53121},   {"{\"port\":53121}\n", 53121},  {" \t{\"port\":53121}\r\n", 53121},
      {"\xC2\xA0{\"port\":1}\xE3\x80\x80", 1}, {"{\"port\":+53121}", 53121}, {"{\"port\":00080}", 80},
      {"{\"port\":65535}", 65535},   {"{\"port\": 53121}", {}},      {"{ \"port\":53121}", {}},
      {"{\"port\":\"53121\"}", {}},   {"{\"port\":53121,\"x\":1}", {}}, {"{\"port\":0}", {}},
      {"{\"port\":65536}", {}},       {"{\"port\":-1}", {}},          {"{\"port\":+}", {}},
      {"{\"port\":}", {}},            {"{\"port\":1.0}", {}},         {"{\"port\":1e3}", {}},
      {"{\"port\":99999999999999999999999}", {}}, {"", {}},          {"{\"PORT\":1}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(eh::port_from_announcement(c.line), c.port) << c.line;
}

TEST(EngineHostLauncher, ArgumentsFollowTheEnvironmentRules) {
  FakeSetup setup("args", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\necho '{\"port\":53121}'\nexec sleep 30\n");
  const fs::path cache = setup.dir / "cache", library = setup.dir / "lib", bank = setup.dir / "resources/GeneralUser-GS.sf3";
  fs::create_directories(bank.parent_path());
  std::ofstream(bank) << "bank";
  const std::string C = cache.string(), L = library.string(), B = bank.string();
  const std::vector<std::string> audio_args = {"--audio", "--audio-cache-dir", C, "--asset-library-dir", L,
                                               "--instrument-bank-pinned", "--instrument-bank", B};
  struct Case {
    std::vector<std::string> probe_args;
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
    bool audio;
  };
  const std::vector<Case> cases = {
      {{"-", L, B}, {}, {"--asset-library-dir", L}, false},
      {{C, L, B}, {{"TARVIK_ENGINE_AUDIO", "off"}, {"TARVIK_ENGINE_DUPLEX", "0"}},
       {"--audio-cache-dir", C, "--asset-library-dir", L}, false},
      {{C, L, B}, {{"TARVIK_ENGINE_DUPLEX", "0"}},
       {"--audio", "--no-duplex", "--audio-cache-dir", C, "--asset-library-dir", L, "--instrument-bank-pinned",
        "--instrument-bank", B},
       true},
      {{C, L, B}, {{"TARVIK_ENGINE_DUPLEX", "00"}}, audio_args, true},
      {{C, L, B}, {{"TARVIK_ENGINE_DUPLEX", " 0"}}, audio_args, true},
      {{C, L, B}, {{"TARVIK_ENGINE_DUPLEX", "1"}, {"TARVIK_ENGINE_AUDIO", "OFF"}}, audio_args, true},
      {{C, L, B}, {{"TARVIK_ENGINE_AUDIO", "off "}}, audio_args, true},
      {{C, "-", B}, {{"TARVIK_ENGINE_AUDIO", "off"}}, {"--audio-cache-dir", C}, false},
  };
  for (const auto& c : cases) {
    fs::remove(setup.dir / "args.txt");
    auto probe = setup.launch(c.probe_args, c.env);
    const std::string expected_status =
        std::string("{\"state\":\"ready\",\"port\":53121,\"audio\":") + (c.audio ? "true" : "false") +
        ",\"bank\":" + (c.audio ? "true,\"audioPlatform\":\"simulated\"" : "false") + "}";
    EXPECT_EQ(probe->first["status"].dump(), expected_status);
    EXPECT_EQ(probe->first["csp"], "ws://127.0.0.1:53121");
    EXPECT_EQ(lines_of(slurp(setup.dir / "args.txt")), c.expected) << c.probe_args[0];
    const std::string out = probe->command("shutdown");
    EXPECT_EQ(out.substr(out.find(' ') + 1), "gone");
  }
}

// In audio mode the status names whose devices the audio platform serves: the driver
// the setting names, or without one the JACK server when one answers, else the
// simulated devices.
TEST(EngineHostLauncher, AudioModeNamesThePlatformsDevices) {
  FakeSetup setup("platform", "echo '{\"port\":53121}'\nexec sleep 30\n");
  const fs::path bank = setup.dir / "resources/GeneralUser-GS.sf3";
  fs::create_directories(bank.parent_path());
  std::ofstream(bank) << "bank";
  const std::string no_server = "tarvik-no-server-" + std::to_string(::getpid());
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"TARVIK_SIM_AUDIO_DRIVER", "timer"}}, "simulated"},
      {{{"TARVIK_SIM_AUDIO_DRIVER", "jack"}, {"JACK_DEFAULT_SERVER", no_server}}, "jack"},
      {{{"TARVIK_SIM_AUDIO_DRIVER", ""}, {"JACK_DEFAULT_SERVER", no_server}}, "simulated"},
  };
  for (const auto& [env, platform] : cases) {
    auto probe = setup.launch({(setup.dir / "cache").string(), "-", bank.string()}, env);
    EXPECT_EQ(probe->first["status"].value("audioPlatform", ""), platform) << probe->first["status"].dump();
    probe->command("shutdown");
  }
}

TEST(EngineHostLauncher, BadFirstLinesAreDecidedAtOnceAndTheChildIsReaped) {
  for (const std::string line : {"{\"port\": 1}", "{\"port\":0}", ""}) {
    FakeSetup setup("badline", "echo $$ > \"$(dirname \"$0\")/pid.txt\"\nprintf '%s\\n' '" + line +
                                   "'\nexec sleep 120\n");
    const auto start = std::chrono::steady_clock::now();
    auto probe = setup.launch();
    // Decided at the line: a launcher that waited for more would take the whole
    // (lengthened) port wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongPortWait / 2) << line;
    EXPECT_EQ(probe->first["status"].dump(), R"({"state":"unavailable","reason":"no-port"})");
    EXPECT_TRUE(probe->first["csp"].is_null());
    EXPECT_TRUE(probe->first["pid"].is_null());
    EXPECT_TRUE(process_gone(std::stoi(slurp(setup.dir / "pid.txt")))) << line;
  }
}

TEST(EngineHostLauncher, EndedOutputAndMissingLineFeed) {
  {
    FakeSetup setup("eof", "exit 0\n");
    auto probe = setup.launch();
    EXPECT_EQ(probe->first["status"]["reason"], "no-port");
  }
  // The launcher's own 2-second wait (the hook left empty), which a line without its line
  // feed runs out: not shorter, and over long before the child's own end.
  FakeSetup setup("nolf", "echo $$ > \"$(dirname \"$0\")/pid.txt\"\nprintf '{\"port\":53121}'\nexec sleep 120\n");
  const auto start = std::chrono::steady_clock::now();
  auto probe = setup.launch({"-", "-", "-"}, {{kPortWaitHook, ""}});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 2000ms);
  EXPECT_LT(waited, 60s);
  EXPECT_EQ(probe->first["status"]["reason"], "no-port");
  EXPECT_TRUE(process_gone(std::stoi(slurp(setup.dir / "pid.txt"))));
}

TEST(EngineHostLauncher, LaterOutputIsDrainedAndTheEndReportsExited) {
  // One MiB after the port line: without a drain the child blocks on the full pipe and
  // never writes its marker.
  FakeSetup setup("drain",
                  "d=\"$(dirname \"$0\")\"\necho '{\"port\":53121}'\nhead -c 1048576 /dev/zero | tr '\\0' a\necho\n"
                  "touch \"$d/drained\"\nread x < \"$d/fifo\"\n");
  ::mkfifo((setup.dir / "fifo").c_str(), 0600);
  auto probe = setup.launch();
  EXPECT_EQ(probe->first["status"]["state"], "ready");
  EXPECT_TRUE(wait_until([&] { return fs::exists(setup.dir / "drained"); })) << "the child's marker after 1 MiB";
  EXPECT_EQ(probe->command("status"), R"({"state":"ready","port":53121,"audio":false,"bank":false})");
  std::ofstream(setup.dir / "fifo") << "end\n";  // the child ends, its output closes
  std::string status;
  wait_until([&] { return (status = probe->command("status")).find("exited") != std::string::npos; });
  EXPECT_EQ(status, R"({"state":"unavailable","reason":"exited"})");
}

TEST(EngineHostLauncher, MissingUnstartableAndBanklessLaunches) {
  {
    FakeSetup setup("missing", "");
    auto probe = setup.launch();
    EXPECT_EQ(probe->first["status"]["reason"], "binary-missing");
  }
  {
    FakeSetup setup("noexec", "echo '{\"port\":1}'\n", fs::perms::owner_read | fs::perms::owner_write);
    auto probe = setup.launch();
    EXPECT_EQ(probe->first["status"]["reason"], "spawn-failed");
    EXPECT_EQ(slurp(setup.dir / "stderr.txt"), "tar.vik: could not spawn the engine host: Permission denied\n");
  }
  {
    FakeSetup setup("nobank", "touch \"$(dirname \"$0\")/started\"\necho '{\"port\":1}'\nexec sleep 30\n");
    fs::create_directories(setup.dir / "cache");
    fs::create_directories(setup.dir / "bankdir");
    for (const std::string& bank : std::vector<std::string>{"-", (setup.dir / "absent.sf3").string(), (setup.dir / "bankdir").string()}) {
      auto probe = setup.launch({(setup.dir / "cache").string(), "-", bank});
      EXPECT_EQ(probe->first["status"]["reason"], "instrument-bank-missing") << bank;
    }
    EXPECT_FALSE(fs::exists(setup.dir / "started"));
  }
  {
    // "deps" below the program's folder: the engine host is looked for one level up; a
    // folder whose name only begins with "deps" is not that folder.
    FakeSetup setup("deps", "echo '{\"port\":7}'\nexec sleep 30\n");
    for (const std::string folder : {"deps", "depsx"}) {
      fs::create_directories(setup.dir / folder);
      fs::copy_file(setup.probe, setup.dir / folder / "engine_host_launch_probe");
      Probe probe(setup.dir / folder / "engine_host_launch_probe", {"-", "-", "-"}, {}, setup.dir / "stderr.txt");
      EXPECT_EQ(probe.first["status"]["state"], folder == "deps" ? "ready" : "unavailable") << folder;
      probe.command("shutdown");
    }
  }
}

// The build's own engine host, with the probe in "deps" below it.
class RealEngineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kBin / "tarvik-engine-host")) GTEST_SKIP() << "tarvik-engine-host is not built";
    fs::create_directories(kBin / "deps");
    // One copy per test process: tests may run in parallel.
    probe_ = kBin / "deps" / ("engine_host_launch_probe-" + std::to_string(::getpid()));
    fs::copy_file(kBin / "engine_host_launch_probe", probe_, fs::copy_options::overwrite_existing);
    dir_ = fresh_dir("real");
    fs::create_directories(dir_ / "cache");
    fs::create_directories(dir_ / "lib");
  }
  void TearDown() override {
    std::error_code ec;
    if (!probe_.empty()) fs::remove(probe_, ec);
  }
  std::string cmdline(pid_t pid) {
    std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::string out;
    for (std::size_t start = raw.find('\0') + 1; start < raw.size();) {
      const auto end = raw.find('\0', start);
      if (!out.empty()) out += ' ';
      out += raw.substr(start, end - start);
      start = end + 1;
    }
    return out;
  }
  fs::path probe_, dir_;
};

TEST_F(RealEngineHost, SteppedHostIsReadyServedAndReportedExited) {
  const std::string C = (dir_ / "cache").string(), L = (dir_ / "lib").string();
  Probe probe(probe_, {C, L, "-"}, {{"TARVIK_ENGINE_AUDIO", "off"}}, dir_ / "stderr.txt");
  ASSERT_EQ(probe.first["status"]["state"], "ready") << slurp(dir_ / "stderr.txt");
  const int port = probe.first["status"]["port"];
  const pid_t pid = probe.first["pid"];
  EXPECT_EQ(cmdline(pid), "--audio-cache-dir " + C + " --asset-library-dir " + L);
  const std::string url = "http://127.0.0.1:" + probe.first["http"].dump() + "/engine-host.json";
  const std::string body = R"({"state":"ready","port":)" + std::to_string(port) + R"(,"audio":false,"bank":false})";
  EXPECT_EQ(probe.first["status"].dump(), body);
  for (const std::string method : {"GET", "POST", "HEAD"}) {
    const std::string flag = method == "HEAD" ? "-I" : "-X " + method;
    const std::string out = run("curl -s -i --max-time 60 -H 'Host: localhost:44631' " + flag + " '" + url + "'");
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + (method == "HEAD" ? "" : body)),
              std::string::npos)
        << out;
  }
  // An independent WebSocket client reaches the engine host at the announced port.
  const std::string ws = run(
      "/usr/bin/python3 -c \"import asyncio,websockets\nasync def m():\n async with websockets.connect('ws://127.0.0.1:" +
      std::to_string(port) + "', open_timeout=60) as c: print('open')\nasyncio.run(m())\" 2>&1");
  EXPECT_EQ(ws, "open\n");

  ::kill(pid, SIGKILL);
  std::string status;
  wait_until([&] { return (status = probe.command("status")).find("exited") != std::string::npos; });
  EXPECT_EQ(status, R"({"state":"unavailable","reason":"exited"})");
}

// The page policy's "connect-src" as the first main-set answer fixed it.
std::string connect_src(const Json& first) {
  const std::string out = run("curl -s -i --max-time 60 -H 'Host: localhost:44631' 'http://127.0.0.1:" +
                              first["http"].dump() + "/missing.js'");
  const auto at = out.find("connect-src ");
  return at == std::string::npos ? out : out.substr(at, out.find(';', at) - at);
}

TEST(EngineHostPolicy, TheFirstMainSetAnswerFixesTheEngineHostSource) {
  FakeSetup setup("csp", "echo '{\"port\":53121}'\nexec sleep 30\n");
  auto probe = setup.launch();
  const std::string first = connect_src(probe->first);
  EXPECT_TRUE(first.starts_with("connect-src ws://localhost:44631 ipc: ws://127.0.0.1:53121 'self' blob: ")) << first;
  ::kill(probe->first["pid"].get<pid_t>(), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return probe->command("status").find("exited") != std::string::npos; }))
      << "the killed child reported as exited";
  EXPECT_EQ(connect_src(probe->first), first);

  FakeSetup failed("csp-none", "echo '{\"port\":0}'\nexec sleep 30\n");
  auto other = failed.launch();
  const std::string none = connect_src(other->first);
  EXPECT_TRUE(none.starts_with("connect-src ws://localhost:44631 ipc: 'self' blob: ")) << none;
}

TEST_F(RealEngineHost, ShutdownKillsAndReapsWellWithinTheLimit) {
  Probe probe(probe_, {"-", (dir_ / "lib").string(), "-"}, {}, dir_ / "stderr.txt");
  ASSERT_EQ(probe.first["status"]["state"], "ready");
  // "gone" means the child was reaped before the shutdown's own limit ran out; how long
  // that took is the machine's business, not the test's.
  const std::string out = probe.command("shutdown");
  EXPECT_EQ(out.substr(out.find(' ') + 1), "gone") << out;
  EXPECT_EQ(probe.command("shutdown").substr(0, 2), "0 ");  // no child left: nothing to do
}

TEST_F(RealEngineHost, AudioModeOnTheSimulatedDeviceWithAPinnedBank) {
  const std::map<std::string, std::string> env{{"TARVIK_ENGINE_DUPLEX", "0"}};
  const fs::path bank = dir_ / "resources" / "GeneralUser-GS.sf3";
  fs::create_directories(bank.parent_path());
  // The shell passes the pin flag: the bank the engine host's manifest pins, at the
  // shipped bank's path.
  fs::copy_file(TARVIK_INSTRUMENT_BANK_PINNED, bank, fs::copy_options::overwrite_existing);
  const std::string C = (dir_ / "cache").string(), L = (dir_ / "lib").string();
  Probe probe(probe_, {C, L, bank.string()}, env, dir_ / "stderr.txt");
  ASSERT_EQ(probe.first["status"]["state"], "ready") << slurp(dir_ / "stderr.txt");
  EXPECT_EQ(probe.first["status"]["audio"], true);
  EXPECT_EQ(probe.first["status"]["bank"], true);
  EXPECT_EQ(cmdline(probe.first["pid"]), "--audio --no-duplex --audio-cache-dir " + C + " --asset-library-dir " + L +
                                             " --instrument-bank-pinned --instrument-bank " + bank.string());
  probe.command("shutdown");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
