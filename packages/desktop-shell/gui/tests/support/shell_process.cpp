/*
 * Runs the real desktop program as a child process and observes it from outside. ShellLayout
 * builds a throwaway folder with the program, its resources and a home, and ShellProcess launches
 * from it with a controlled environment and both output streams going to files. Tests then poll
 * those files, /proc and xdotool, so waiting here sleeps and does not pump the GTK loop. The
 * layout must outlive its processes, because their output files lie in its folder.
 */
#include "support/shell_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/gui_harness.hpp"

extern char** environ;

namespace gui_test {

namespace {

using namespace std::chrono_literals;

// Reads to the end without asking for the size, which /proc files report as 0. A missing file
// gives an empty string, and callers rely on that when a process vanishes.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path kBinDir = TARVIK_BIN_DIR;

}  // namespace

ShellLayout::ShellLayout(const std::string& name, EngineHost engine) {
  ensure_display();
  // The pid keeps test processes running side by side apart. Within one process each live layout
  // needs its own name, since the next line deletes the folder.
  dir_ = kBinDir.parent_path() / "shell-tests" / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "bin" / "resources");
  fs::create_directories(home());
  // A hard link keeps the program's own folder (the launcher looks beside the executable).
  std::error_code ec;
  fs::create_hard_link(kBinDir / "tarvik-desktop", program(), ec);
  // Hard links fail across file systems, for instance, and then a copy serves the same purpose.
  if (ec) fs::copy_file(kBinDir / "tarvik-desktop", program());
  fs::create_symlink(kBinDir / "resources" / "GeneralUser-GS.sf3", bank());
  if (engine == EngineHost::Real) {
    const fs::path wrapper = dir_ / "bin" / "tarvik-engine-host";
    // Each start appends one line for engine_starts. The exec keeps the pid, so the engine host
    // remains the direct child that engine_child looks for.
    std::ofstream(wrapper) << "#!/bin/sh\necho start >> '" << (dir_ / "engine-starts").string() << "'\nexec '"
                           << (kBinDir / "tarvik-engine-host").string() << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
  }
}

ShellLayout::~ShellLayout() {
  std::error_code ec;
  // The overload with an error code does not throw on a failed removal, which would end the
  // process in a destructor.
  fs::remove_all(dir_, ec);
}

int ShellLayout::engine_starts() const {
  const std::string text = slurp(dir_ / "engine-starts");
  int n = 0;
  // The step of 6 is the length of "start\n". Without the file the text is empty and the count is
  // 0.
  for (std::size_t at = 0; (at = text.find("start\n", at)) != std::string::npos; at += 6) ++n;
  return n;
}

ShellProcess::ShellProcess(const ShellLayout& layout, std::map<std::string, std::optional<std::string>> env) {
  static int launches = 0;
  // Numbers the output files, so a second launch from the same layout does not overwrite the first
  // one's.
  const std::string n = std::to_string(++launches);
  out_ = layout.dir() / ("out-" + n + ".txt");
  err_ = layout.dir() / ("err-" + n + ".txt");
  // try_emplace leaves the caller's entries alone, so these are defaults. An entry without a value
  // removes the variable from the child's environment.
  env.try_emplace("HOME", layout.home().string());
  env.try_emplace("XDG_DATA_HOME", std::nullopt);
  env.try_emplace("XDG_CACHE_HOME", std::nullopt);
  env.try_emplace("TARVIK_ENGINE_AUDIO", "off");
  env.try_emplace("TARVIK_PROBE", std::nullopt);
  // The simulated audio devices, whatever JACK server runs on the machine.
  env.try_emplace("TARVIK_SIM_AUDIO_DRIVER", "timer");
  // The launcher's port wait lengthened through its test hook: no test here is about the
  // real 2 s, and a busy machine must not decide whether the engine host counts as started.
  env.try_emplace("TARVIK_TEST_PORT_WAIT_MS", "60000");
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited variables named in `env` are dropped here and added below if they have a value, so
    // HOME appears once, with the layout's path.
    if (!env.contains(name)) vars.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) vars.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // Taken only once `vars` is complete, since a growing vector would move the strings and leave
  // these pointers dangling.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = layout.program().string();
  char* argv[] = {program.data(), nullptr};
  const pid_t parent = getpid();
  // The argument and environment lists are ready before the fork. In the child of a process with
  // threads, an allocation could wait forever for a lock another thread held.
  pid_ = fork();
  if (pid_ == 0) {
    // Linux sends this signal when the thread that forked ends, so launch from a thread that lives
    // as long as the shell is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
}

ShellProcess::~ShellProcess() {
  if (pid_ <= 0) return;
  // Looked up before the shell is killed: afterwards the engine host gets a new parent and can no
  // longer be found by its parent pid.
  const auto engine = engine_child();
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (engine) kill(*engine, SIGKILL);
}

void ShellProcess::click(int x, int y) const {
  const auto id = window();
  if (!id) return;
  shell("xdotool mousemove --window " + *id + " " + std::to_string(x) + " " + std::to_string(y) + " click 1 >/dev/null 2>&1");
}

std::string ShellProcess::out() const { return slurp(out_); }
std::string ShellProcess::err() const { return slurp(err_); }

bool ShellProcess::wait_out(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Both files are read again in full on each try, so text printed before the call counts too.
  while (out().find(text) == std::string::npos && err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<int> ShellProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    siginfo_t info{};
    // WNOWAIT leaves the exit status in place, so a repeated call gets the same answer and the pid
    // is not reused before the destructor collects it. With nothing to report, waitid also returns
    // 0, hence the check of si_pid.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      // Death by a signal gives no value, the same as a timeout.
      if (info.si_code != CLD_EXITED) return std::nullopt;
      return info.si_status;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<pid_t> ShellProcess::engine_child() const {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    // The name in parentheses may itself contain spaces or parentheses, so the last ")" ends it.
    // In "123 (tarvik-engine-h) S 100", the state and parent pid start two characters later.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The kernel cuts this name to 15 characters, so only its start is compared. A zombie counts
    // as gone.
    if (ppid == pid_ && state != 'Z' && comm.starts_with("tarvik-engine")) return std::stoi(name);
  }
  return std::nullopt;
}

std::optional<std::string> ShellProcess::window(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // --all requires both the pid and the title to match. The first id printed is used, and each
    // new try waits 50 ms.
    const std::string ids = capture("xdotool search --all --onlyvisible --pid " + std::to_string(pid_) + " --name '^tar\\.vik$' 2>/dev/null");
    std::istringstream lines(ids);
    std::string id;
    while (std::getline(lines, id)) {
      if (!id.empty()) return id;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void ShellProcess::key(const std::string& keys) const {
  const auto id = window();
  if (!id) return;
  // Without a window manager that activates windows, keyboard focus is set directly.
  if (shell("xdotool windowactivate --sync " + *id + " >/dev/null 2>&1") != 0) {
    shell("xdotool windowfocus --sync " + *id + " >/dev/null 2>&1");
  }
  shell("xdotool key --clearmodifiers " + keys + " >/dev/null 2>&1");
}

std::vector<std::string> process_arguments(pid_t pid) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Arguments end with a zero byte: "prog\0--a\0b\0" gives "--a" and "b" once the program name
    // is removed. Empty arguments are kept.
    if (text[i] != '\0') continue;
    args.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool process_alive(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  // The state letter stands two characters after the last ")". A process that has ended but is not
  // yet collected shows Z and counts as not alive.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string engine_status() {
  // Any failure to connect, or a wait of over 30 seconds, gives an empty string.
  return capture("curl -s -4 --max-time 30 http://localhost:44631/engine-host.json");
}

// The exit status is dropped, so an empty result can mean a failed command or one that printed
// nothing.
std::string capture(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace gui_test
