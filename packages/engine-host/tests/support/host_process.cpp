#include "support/host_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "cpu_form.hpp"

extern char** environ;

namespace tarvik_test {

std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}
namespace {

struct Spawned {
  pid_t pid;
  int out;
  int err;
};

Spawned spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv_s = {engine_host_path()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The test's entries replace the inherited ones of the same name; an entry without
  // '=' removes that name. The audio platform is the simulated one unless a test says
  // otherwise, so a JACK server running on the machine changes nothing a test measures.
  std::vector<std::string> given = {"TARVIK_SIM_AUDIO_DRIVER=timer"};
  given.insert(given.end(), env.begin(), env.end());
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const bool replaced =
        std::any_of(given.begin(), given.end(), [&](const std::string& g) { return name_of(g) == name_of(entry); });
    if (!replaced) env_s.push_back(entry);
  }
  for (std::size_t i = 0; i < given.size(); ++i) {
    const bool later = std::any_of(given.begin() + static_cast<std::ptrdiff_t>(i) + 1, given.end(),
                                   [&](const std::string& g) { return name_of(g) == name_of(given[i]); });
    if (!later && given[i].find('=') != std::string::npos) env_s.push_back(given[i]);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return {pid, out[0], err[0]};
}

std::string read_to_end(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return s;
    }
  }
}

// Waits until `fd` is readable, at most until `end`; false (a test failure naming
// `what`) when the time ran out.
bool readable_by(int fd, std::chrono::steady_clock::time_point end, const char* what) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    ADD_FAILURE() << "no " << what << " from the engine host within " << HostProcess::kLineWaitSeconds << " s";
    return false;
  }
}

std::chrono::steady_clock::time_point line_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(HostProcess::kLineWaitSeconds);
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string engine_host_path() { return std::string(TARVIK_BIN_DIR) + "/tarvik-engine-host"; }

std::string processor_form_line() {
  namespace cpu_form = tarvik_common::cpu_form;
  // The best form, not the active one: a test may have selected the baseline here.
  const auto form = cpu_form::supported(cpu_form::Form::avx2_fma) ? cpu_form::Form::avx2_fma
                                                                    : cpu_form::Form::baseline;
  return "engine-host: processor form: " + std::string(cpu_form::name(form));
}

Finished run_engine_host(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const Spawned s = spawn(args, env);
  Finished f;
  // Start-up failures write a line or two; reading stdout to its end first cannot block
  // the child on a full stderr pipe for such small output.
  f.out = read_to_end(s.out);
  f.err = read_to_end(s.err);
  ::close(s.out);
  ::close(s.err);
  f.exit_status = wait_status(s.pid);
  return f;
}

HostProcess::HostProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const Spawned s = spawn(args, env);
  pid_ = s.pid;
  out_ = s.out;
  err_ = s.err;
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_status(pid_);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

const std::string& HostProcess::port_line() {
  const auto end = line_deadline();
  while (!have_port_line_) {
    if (!readable_by(out_, end, "port line")) break;
    char c;
    const ssize_t n = ::read(out_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    port_line_ += c;
    if (c == '\n') break;
  }
  have_port_line_ = true;
  return port_line_;
}

std::uint16_t HostProcess::port() {
  const std::string& line = port_line();
  const auto colon = line.find(':');
  if (colon == std::string::npos) {
    // What the engine host said instead: its standard error up to its end (it has ended,
    // or the wait above has already failed the test).
    std::string said;
    while (auto next = next_err_line()) said += *next + "\n";
    throw std::runtime_error("no port line (stdout: \"" + line + "\"); standard error:\n" + said);
  }
  return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

std::optional<std::string> HostProcess::next_err_line() {
  const auto end = line_deadline();
  for (;;) {
    const auto nl = err_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = err_buffer_.substr(0, nl);
      err_buffer_.erase(0, nl + 1);
      return line;
    }
    if (!readable_by(err_, end, "line on standard error")) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    err_buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string HostProcess::kill_and_drain_stdout() {
  port_line();
  ::kill(pid_, SIGKILL);
  wait_status(pid_);
  pid_ = -1;
  return read_to_end(out_);
}

}  // namespace tarvik_test
