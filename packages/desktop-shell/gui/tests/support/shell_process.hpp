// The real `tarvik-desktop` as a child of the test: a folder of its own holding the program
// (a hard link), the engine host the test chooses and the instrument bank; standard
// output (the page console) and standard error captured to files; the environment given
// per launch; the window driven with xdotool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gui_test {

namespace fs = std::filesystem;

enum class EngineHost {
  Real,     // the real engine host, behind a wrapper that counts its starts
  Missing,  // none beside the program
};

// A program folder and a data folder (HOME and XDG_DATA_HOME point into it by default).
class ShellLayout {
 public:
  ShellLayout(const std::string& name, EngineHost engine);
  ~ShellLayout();
  const fs::path& dir() const { return dir_; }
  fs::path program() const { return dir_ / "bin" / "tarvik-desktop"; }
  fs::path home() const { return dir_ / "home"; }
  fs::path data_dir() const { return home() / ".local" / "share" / "com.tarvik.desktop"; }
  fs::path bank() const { return dir_ / "bin" / "resources" / "GeneralUser-GS.sf3"; }
  // How many times the engine host was started.
  int engine_starts() const;

 private:
  fs::path dir_;
};

class ShellProcess {
 public:
  // Starts the program with the test's environment changed by `env` (a value of none
  // removes the variable). HOME is the layout's home, XDG_DATA_HOME and XDG_CACHE_HOME unset,
  // TARVIK_ENGINE_AUDIO "off" and the launcher's port wait 60 s (TARVIK_TEST_PORT_WAIT_MS)
  // unless `env` says otherwise.
  ShellProcess(const ShellLayout& layout, std::map<std::string, std::optional<std::string>> env = {});
  ~ShellProcess();
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits for `text` on standard output or standard error (WebKit writes the page's
  // console to either).
  bool wait_out(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;
  // Waits for the exit and leaves the process a zombie (its children are as it left
  // them); the exit status, or none on a timeout or a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The engine host child (by parent), if one is running.
  std::optional<pid_t> engine_child() const;
  // The visible main window's X identifier (waits for it).
  std::optional<std::string> window(std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;
  // Activates the window and sends keys ("ctrl+q").
  void key(const std::string& keys) const;
  // Clicks at (x, y) inside the main window.
  void click(int x, int y) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  fs::path out_, err_;
};

// The arguments of a running process, read from /proc (argv[0] left out).
std::vector<std::string> process_arguments(pid_t pid);
bool process_alive(pid_t pid);
// "/engine-host.json" of the shell on 44631.
std::string engine_status();
// Runs a command and returns its standard output.
std::string capture(const std::string& command);

}  // namespace gui_test
