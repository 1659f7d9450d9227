// Runs the real engine host program (from TARVIK_BIN_DIR) with pipes on its standard
// output and standard error.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvik_test {

std::string engine_host_path();

// The line the engine host writes on standard error once its start is accepted, naming
// the processor form it runs (the test's own detection: the same machine).
std::string processor_form_line();

// Runs a shell command (a test's independent peer, an oracle) to its end and returns its
// exit status (-1 when it did not exit normally or could not start) and standard output.
std::pair<int, std::string> run_command(const std::string& command);

struct Finished {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Environment of the engine host: the test's own, TARVIK_SIM_AUDIO_DRIVER=timer (the
// simulated devices), then the entries given ("NAME=value" replaces, a bare "NAME"
// removes that name).
// Runs the engine host to its end with `args` and extra environment entries.
Finished run_engine_host(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// A running engine host; killed (SIGKILL) and reaped on destruction.
class HostProcess {
 public:
  // How long one line of the program is awaited: far more than any start-up or audio
  // bring-up takes on a loaded machine, far less than CTest's limit.
  static constexpr int kLineWaitSeconds = 90;

  explicit HostProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The first line of standard output, line feed included (empty at end of stream, or
  // when none came within kLineWait: a test failure that says so).
  const std::string& port_line();
  // The port announced by the port line.
  std::uint16_t port();
  // The next line of standard error without its line feed; none at end of stream, or when
  // none came within kLineWait (a test failure that says so).
  std::optional<std::string> next_err_line();
  // Kills the process and returns what remained on standard output after the port line.
  std::string kill_and_drain_stdout();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string port_line_;
  bool have_port_line_ = false;
  std::string err_buffer_;
};

}  // namespace tarvik_test
