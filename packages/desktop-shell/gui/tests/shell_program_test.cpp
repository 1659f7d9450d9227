// The real tarvik-desktop end to end: start-up order and its failures, the main window,
// the second launch, file saves from the menu, quitting and restarting. Each launch is a
// process of its own with its own data folder; the page's console reaches its standard
// output (test hooks).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "shell.hpp"
#include "support/gui_harness.hpp"
#include "support/shell_process.hpp"
#include "support/signed_release.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gui_test::EngineHost;
using gui_test::ShellLayout;
using gui_test::ShellProcess;

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
// The polling on the save journal relies on this: it can compare contents before the file exists.
// Binary mode keeps the bytes exact for the programs and documents compared below.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type and keeps the permission, set-id and sticky bits. A path that cannot be read gives
// 0, which cannot pass for the 0700 the tests expect.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The lines of `text` that begin with "tar.vik: ".
std::vector<std::string> shell_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The prefix must stand at the start of the line, so a console line that merely quotes a shell
    // message is not counted. Order is kept, which lets tests check the sequence of start-up
    // messages by index.
    if (line.starts_with("tar.vik: ")) lines.push_back(line);
  }
  return lines;
}

// The port may differ from run to run, so it is masked before a whole status is compared:
// {"state":"ready","port":40123,"audio":false} becomes {"state":"ready","port":P,"audio":false}. A
// status without a port comes back unchanged, so a failed comparison shows the real state.
std::string ready_status(const std::string& status) {
  // {"state":"ready","port":P,...} with P replaced by "P".
  const auto at = status.find("\"port\":");
  if (at == std::string::npos) return status;
  // The number ends at the next comma, so the port must be followed by another member. The 7 added
  // below is the length of "port": with its quotes and colon, which keeps the key itself in the
  // result.
  const auto end = status.find(',', at);
  return status.substr(0, at + 7) + "P" + status.substr(end);
}

// Standard error without the page's console lines, for failure messages.
std::string diagnostics(const ShellProcess& shell) {
  std::string kept;
  std::istringstream in(shell.err());
  for (std::string line; std::getline(in, line);) {
    // The filter matches anywhere in the line, because the marker need not come first.
    if (line.find("CONSOLE ") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

// Polls every 10 ms. The condition is tested before the clock, so it runs at least once and a
// condition that already holds succeeds whatever the timeout. The deadline is not checked while
// the condition runs, so a slow command inside it can stretch the wait. Conditions may also store
// what they saw for the caller, as the audio mode test does with the arguments.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Unset, empty and exactly "0" choose the main page; every other value in the table chooses the
// probe page. "00", " 0" and "false" are there to catch a reading that parses a number, trims
// spaces or understands words.
TEST(ShellStartup, ProbeSwitchIsReadAsRawBytes) {
  const struct {
    const char* value;
    const char* address;
  } cases[] = {
      {nullptr, "http://localhost:44631/"},        {"", "http://localhost:44631/"},
      {"0", "http://localhost:44631/"},            {"00", "http://localhost:44631/probe.html"},
      {" 0", "http://localhost:44631/probe.html"}, {"1", "http://localhost:44631/probe.html"},
      {"false", "http://localhost:44631/probe.html"},
  };
  for (const auto& c : cases) {
    // The unset case is a null pointer, which must not be streamed as text, hence the substitute
    // in the failure message.
    EXPECT_EQ(tarvik_desktop_lib::main_page_address(c.value), c.address) << (c.value ? c.value : "(unset)");
  }
}

TEST(ShellProgram, BusyPortShowsTheBoxExitsOneAndStartsNothing) {
  ShellLayout layout("busy-port", EngineHost::Real);
  const fs::path box = layout.dir() / "message-box.txt";
  const pid_t holder = fork();
  if (holder == 0) {
    execlp("python3", "python3", "-m", "http.server", "44631", "--bind", "127.0.0.1", static_cast<char*>(nullptr));
    // Reached only if python3 cannot be run. _exit ends the forked child at once, so it does not
    // go on as a second copy of the test program.
    _exit(127);
  }
  // The shell may start only once the holder is listening; otherwise the shell could take the port
  // first and run normally.
  ASSERT_TRUE(wait_until([] { return !gui_test::capture("ss -Hltn 'sport = :44631'").empty(); }));

  ShellProcess shell(layout, {{"TARVIK_FW_MESSAGE_BOX_LOG", box.string()}});
  EXPECT_EQ(shell.wait_exit(), 1);
  // The holder has to live until the shell has exited. Reaping it as well means the process is
  // gone, and its listening socket with it, before a later test needs the port.
  kill(holder, SIGTERM);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(slurp(box), "tar.vik\ntar.vik could not start its local server on port 44631.\n\n"
                        "cannot start HTTP asset server on 127.0.0.1:44631: " + std::string(std::strerror(EADDRINUSE)) +
                            "\n\nClose the application using the port and relaunch.");
  EXPECT_EQ(layout.engine_starts(), 0);
  // Nothing after the server: no cache, library or journal.
  EXPECT_FALSE(fs::exists(layout.data_dir()));
}

// With neither variable set there is no place to derive a data folder from. The start-up must
// still finish: three services each report one line, in a fixed order, and the engine host runs
// without any folder argument.
TEST(ShellProgram, WithoutDataFolderEveryServiceSaysSoAndTheEngineHostRunsBare) {
  ShellLayout layout("no-home", EngineHost::Real);
  ShellProcess shell(layout, {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  ASSERT_TRUE(shell.wait_out("tarvik-page: engine-host ")) << shell.out() << shell.err();
  const auto lines = shell_lines(shell.err());
  // This must be an ASSERT, because the lines below are read by index.
  ASSERT_EQ(lines.size(), 3u) << shell.err();
  EXPECT_TRUE(lines[0].starts_with("tar.vik: audio cache path unavailable: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("tar.vik: asset library unavailable: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("tar.vik: file-save cleanup journal unavailable: ")) << lines[2];
  const auto engine = shell.engine_child();
  ASSERT_TRUE(engine);
  EXPECT_EQ(gui_test::process_arguments(*engine), std::vector<std::string>{});
  // Both flags are false: the harness has audio mode off unless a test changes
  // TARVIK_ENGINE_AUDIO, and no bank was passed to the engine host.
  EXPECT_EQ(ready_status(gui_test::engine_status()), R"({"state":"ready","port":P,"audio":false,"bank":false})");

  // File > Save: the page's begin_file_save is refused.
  shell.key("ctrl+s");
  EXPECT_TRUE(shell.wait_out("tarvik-page: save refused file-save cleanup journal is unavailable")) << shell.out();
  shell.key("ctrl+q");
  EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
}

// Two launches share one layout. In the first, the library path is a link and is rejected while
// the rest goes on; in the second, it is a real folder with a mode that is too open, which the
// shell narrows.
TEST(ShellProgram, AssetLibraryMustBeARealFolderAndIsClosedToOthers) {
  ShellLayout layout("library", EngineHost::Real);
  const fs::path data = layout.data_dir();
  fs::create_directories(data);
  fs::create_directories(layout.dir() / "elsewhere");
  // The link leads to an existing folder, so a check that follows links would accept it. Only a
  // check of the entry itself gives the expected message.
  fs::create_directory_symlink(layout.dir() / "elsewhere", data / "asset-library");
  {
    ShellProcess shell(layout);
    ASSERT_TRUE(shell.wait_out("tarvik-page: engine-host ")) << shell.out() << shell.err();
    EXPECT_EQ(shell_lines(shell.err()),
              std::vector<std::string>{"tar.vik: asset library unavailable: asset library root is not a real directory"});
    const auto engine = shell.engine_child();
    ASSERT_TRUE(engine);
    const auto args = gui_test::process_arguments(*engine);
    // The cache argument is still passed and the library argument is absent, so the failure of one
    // folder does not take the other with it.
    EXPECT_EQ(args, (std::vector<std::string>{"--audio-cache-dir", fs::canonical(data / "audio-cache").string()}));
    EXPECT_EQ(mode_of(data / "audio-cache"), 0700u);
    shell.key("ctrl+q");
    EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
  }
  // Removes the link and leaves the folder it points to, which frees the name for a real
  // directory.
  fs::remove(data / "asset-library");
  fs::create_directory(data / "asset-library");
  // Starting from 0755 makes the later 0700 meaningful: the folder already existed, so the mode
  // cannot come from its creation and the shell must have changed it.
  fs::permissions(data / "asset-library", static_cast<fs::perms>(0755));
  {
    ShellProcess shell(layout);
    ASSERT_TRUE(shell.wait_out("tarvik-page: engine-host ")) << shell.out() << shell.err();
    EXPECT_EQ(shell_lines(shell.err()), std::vector<std::string>{});
    EXPECT_EQ(mode_of(data / "asset-library"), 0700u);
    const auto engine = shell.engine_child();
    ASSERT_TRUE(engine);
    EXPECT_EQ(gui_test::process_arguments(*engine),
              (std::vector<std::string>{"--audio-cache-dir", fs::canonical(data / "audio-cache").string(),
                                        "--asset-library-dir", fs::canonical(data / "asset-library").string()}));
    shell.key("ctrl+q");
    EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
  }
}

TEST(ShellProgram, MainWindowShowsTheChosenPageInsideItsColour) {
  ShellLayout layout("window", EngineHost::Real);
  const struct {
    std::optional<std::string> probe;
    std::string line;
  } cases[] = {
      {std::nullopt, "tarvik-page: page http://localhost:44631/\n"},
      {" 0", "tarvik-probe: page http://localhost:44631/probe.html\n"},
  };
  // " 0" is not exactly "0", so it selects the probe page. Each case gets its own shell, which
  // must quit before the next one can take the port.
  for (const auto& c : cases) {
    ShellProcess shell(layout, {{"TARVIK_PROBE", c.probe}});
    ASSERT_TRUE(shell.wait_out(c.line)) << shell.out() << shell.err();
    const auto window = shell.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(gui_test::capture("xdotool getwindowname " + *window), "tar.vik\n");
    // The colour is checked for the main page alone; the probe case ends with the address and the
    // window title.
    if (!c.probe) {
      // The middle of the window, below the page's text: the page over the window's colour.
      const std::string geometry = gui_test::capture("xdotool getwindowgeometry --shell " + *window);
      int x = 0, y = 0, w = 0, h = 0;
      // Reading starts at "X=" to skip what xdotool prints before it. If the text does not match,
      // the sizes keep their initial 0 and the width check below fails instead of a pixel at a
      // wrong place being read.
      std::sscanf(geometry.substr(geometry.find("X=")).c_str(), "X=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &x, &y, &w, &h);
      ASSERT_GT(w, 100) << geometry;
      // Screen coordinates of the centre: a window at x 100 with width 1280 is sampled at 100 +
      // 640 = 740.
      const auto pixel = gui_test::screen_pixel(x + w / 2, y + h / 2);
      ASSERT_TRUE(pixel);
      // 13, 19, 33 is 0d1321 in hexadecimal.
      EXPECT_EQ(*pixel, (std::array<int, 3>{13, 19, 33})) << geometry;
    }
    shell.key("ctrl+q");
    EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
  }
}

TEST(ShellProgram, AudioModeStartsTheEngineHostWithTheCacheLibraryAndPinnedBank) {
  ShellLayout layout("audio", EngineHost::Real);
  const fs::path data = layout.data_dir();
  {
    // No value for TARVIK_ENGINE_AUDIO removes the setting that keeps audio off in the other
    // tests, so this launch runs in audio mode.
    ShellProcess shell(layout, {{"TARVIK_ENGINE_AUDIO", std::nullopt}});
    // The arguments are read while the engine host starts (its wrapper has handed over).
    std::vector<std::string> args;
    // For a moment the child is still the wrapper script, whose first argument is the path of
    // tarvik-engine-host. The wait goes on until that path has gone and real flags are seen.
    // `args` keeps the last reading for the comparison below, so the child is not read again after
    // the condition held.
    ASSERT_TRUE(wait_until([&] {
      const auto engine = shell.engine_child();
      if (engine) args = gui_test::process_arguments(*engine);
      return !args.empty() && !args[0].ends_with("tarvik-engine-host");
    }, 90s)) << diagnostics(shell);
    EXPECT_EQ(args, (std::vector<std::string>{"--audio", "--audio-cache-dir", fs::canonical(data / "audio-cache").string(),
                                              "--asset-library-dir", fs::canonical(data / "asset-library").string(),
                                              "--instrument-bank-pinned", "--instrument-bank", layout.bank().string()}));
    ASSERT_TRUE(shell.wait_out("tarvik-page: engine-host ")) << diagnostics(shell);
    // Ready (the port wait is lengthened, whatever the bank's decoding takes), both flags set.
    const std::string status = gui_test::engine_status();
    EXPECT_TRUE(status.starts_with(R"({"state":"ready","port":)")) << status;
    // Start and end are checked separately because the port number lies between them.
    EXPECT_TRUE(status.ends_with(R"(,"audio":true,"bank":true,"audioPlatform":"simulated"})")) << status;
    shell.key("ctrl+q");
    EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
  }
  // Without the bank beside the program, audio mode starts nothing.
  fs::remove(layout.bank());
  {
    ShellProcess shell(layout, {{"TARVIK_ENGINE_AUDIO", std::nullopt}});
    ASSERT_TRUE(shell.wait_out(R"(tarvik-page: engine-host {"state":"unavailable","reason":"instrument-bank-missing"})"))
        << diagnostics(shell);
    // The count covers the layout's whole life: the 1 is the first launch, so the second launch
    // added none.
    EXPECT_EQ(layout.engine_starts(), 1);
    shell.key("ctrl+q");
    EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
  }
}

// The second process must hand over to the first and exit with 0, without an engine host, a
// listener or a message of its own. The first must then show its window again.
TEST(ShellProgram, SecondLaunchBringsTheMinimisedWindowBackAndStartsNothing) {
  ShellLayout layout("second", EngineHost::Real);
  ShellProcess first(layout);
  ASSERT_TRUE(first.wait_out("tarvik-page: engine-host ")) << first.out() << first.err();
  const auto window = first.window();
  ASSERT_TRUE(window);
  gui_test::shell("xdotool windowminimize --sync " + *window);
  // The window must really be unmapped before the second launch; otherwise the check for
  // "IsViewable" at the end would pass without anything having been restored.
  ASSERT_TRUE(wait_until([&] { return gui_test::capture("xwininfo -id " + *window).find("IsUnMapped") != std::string::npos; }));

  ShellProcess second(layout);
  EXPECT_EQ(second.wait_exit(), 0) << diagnostics(second);
  EXPECT_FALSE(second.engine_child());
  EXPECT_EQ(layout.engine_starts(), 1);
  EXPECT_EQ(shell_lines(second.err()), std::vector<std::string>{});
  // The first's listeners on the port only: one on each loopback address.
  const std::string listeners = gui_test::capture("ss -Hltnp 'sport = :44631'");
  // ss prints one line per socket and no header (-H), so counting line ends counts listeners.
  // Comparing the total with those of the first process shows that no other process listens on the
  // port.
  EXPECT_EQ(std::count(listeners.begin(), listeners.end(), '\n'), 2) << listeners;
  // The comma closes the number: without it, pid 12 would also match "pid=123,".
  EXPECT_EQ(gui_test::count(listeners, "pid=" + std::to_string(first.pid()) + ","), 2) << listeners;
  // Shown and focused again.
  EXPECT_TRUE(wait_until([&] {
    return gui_test::capture("xwininfo -id " + *window).find("IsViewable") != std::string::npos &&
           gui_test::capture("xdotool getactivewindow") == *window + "\n";
  }));
  first.key("ctrl+q");
  EXPECT_EQ(first.wait_exit(), 0) << diagnostics(first);
}

// An absent engine host is a state reported to the page, not a start-up failure: the page still
// gets the shell's version, quitting gives 0, and standard error holds no line from the shell.
TEST(ShellProgram, MissingEngineHostLeavesThePageUpAndQuitsQuietly) {
  ShellLayout layout("missing", EngineHost::Missing);
  ShellProcess shell(layout);
  ASSERT_TRUE(shell.wait_out(R"(tarvik-page: engine-host {"state":"unavailable","reason":"binary-missing"})"))
      << shell.out() << shell.err();
  EXPECT_TRUE(shell.wait_out("tarvik-page: shell {\"version\":\"0.2.0\"}"));
  shell.key("ctrl+q");
  EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
  EXPECT_EQ(shell_lines(shell.err()), std::vector<std::string>{});
}

// The page's document (File > Save): 64 MiB, byte i being i mod 251.
std::string document_bytes() {
  // 64u << 20 is 67108864, the byte count the page reports after a save.
  std::string bytes(64u << 20, '\0');
  // 251 divides no power of two, so blocks of such sizes do not repeat the pattern: byte 65536 is
  // 65536 mod 251 = 25, not 0. A block that was dropped, repeated or swapped therefore shows up in
  // the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The shell's child process whose name begins with `prefix`.
std::optional<pid_t> child_named(pid_t parent, const std::string& prefix) {
  // Walks the process table and returns the first match, or nothing. A prefix is used because
  // Linux cuts the name in the stat file to 15 characters: "WebKitNetworkProcess" appears as
  // "WebKitNetworkPr".
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read. The text is then empty, no brackets are
    // found and the entry is skipped.
    const std::string stat = slurp(entry.path() / "stat");
    // The name stands in brackets and may itself contain spaces or brackets, so it runs from the
    // first "(" to the last ")". In "4711 (WebKitNetworkPr) S 4700", close + 2 lands on "S", and
    // the scan yields the state and the parent 4700.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == parent && stat.compare(open + 1, prefix.size(), prefix) == 0) return std::stoi(name);
  }
  return std::nullopt;
}

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    // These are the files an upload is written to before the target appears; the tests use them
    // both to see that an upload has begun and to check that nothing was left behind.
    if (e.path().filename().string().starts_with(".tar-vik-file-save-")) names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(ShellProgram, FileSaveFromTheMenuWritesThePagesBytes) {
  ShellLayout layout("save", EngineHost::Real);
  const fs::path target = layout.dir() / "saved" / "document.bin";
  fs::create_directories(target.parent_path());
  const fs::path answers = layout.dir() / "answers.txt";
  // The stream is a temporary, closed at the end of this statement, so the whole answer is on disk
  // before the shell starts. The saved path comes from here and no dialog has to be operated.
  std::ofstream(answers) << "0 " << target.string() << "\n";
  ShellProcess shell(layout, {{"TARVIK_FW_DIALOG_ANSWERS", answers.string()}});
  ASSERT_TRUE(shell.wait_out("tarvik-page: engine-host ")) << shell.out() << shell.err();
  shell.key("ctrl+s");
  ASSERT_TRUE(shell.wait_out("tarvik-page: save 201 {\"status\":\"saved\",\"bytes\":67108864}\n")) << shell.out();
  // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would try to print two 64 MiB strings on
  // a failure.
  EXPECT_TRUE(slurp(target) == document_bytes());
  EXPECT_EQ(temporaries_in(target.parent_path()), std::vector<std::string>{});
  shell.key("ctrl+q");
  EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
}

// Freezes an upload halfway and quits. The test covers the order of the clean-up as seen from
// outside: once the shell has exited, the temporary, its journal and the engine host must all be
// gone and the target must not exist.
TEST(ShellProgram, QuitDuringAnUploadRemovesItsTemporaryThenKillsTheEngineHost) {
  ShellLayout layout("quit-upload", EngineHost::Real);
  const fs::path target = layout.dir() / "saved" / "document.bin";
  fs::create_directories(target.parent_path());
  const fs::path answers = layout.dir() / "answers.txt";
  std::ofstream(answers) << "0 " << target.string() << "\n";
  ShellProcess shell(layout, {{"TARVIK_FW_DIALOG_ANSWERS", answers.string()}});
  ASSERT_TRUE(shell.wait_out("tarvik-page: engine-host ")) << shell.out() << shell.err();
  const auto engine = shell.engine_child();
  ASSERT_TRUE(engine);
  // Looked up before the save begins, because walking /proc afterwards would give the upload time
  // to finish.
  const auto network = child_named(shell.pid(), "WebKitNetwork");
  ASSERT_TRUE(network);
  const fs::path journal = layout.data_dir() / "file-save-active-temp";

  // The page's network process is held as soon as the broker has created its temporary:
  // the upload stays in the middle of its body.
  shell.key("ctrl+s");
  ASSERT_TRUE(wait_until([&] { return !temporaries_in(target.parent_path()).empty(); }, 90s)) << shell.out();
  // SIGSTOP cannot be caught or ignored, so the sender stays still while its connection remains
  // open. The shell sees a body that has stalled, not one that was cut off.
  kill(*network, SIGSTOP);
  const auto temporaries = temporaries_in(target.parent_path());
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_FALSE(fs::exists(target)) << "the upload ended before it could be held";
  // The journal is two lines, a state word and the full path of the temporary, with no line end
  // after the path. It is polled because the temporary can be visible before this text is written.
  const std::string created = "created\n" + (target.parent_path() / temporaries[0]).string();
  EXPECT_TRUE(wait_until([&] { return slurp(journal) == created; })) << slurp(journal);

  shell.key("ctrl+q");
  EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
  // The exit hook ran before the process ended: the engine host was killed and reaped,
  // the temporary and the journal are gone, nothing was saved.
  EXPECT_FALSE(gui_test::process_alive(*engine));
  EXPECT_EQ(temporaries_in(target.parent_path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(target));
  // A stopped process does not act on ordinary signals until it is continued, but SIGKILL ends it
  // even so. Without this the network process could outlive the test.
  kill(*network, SIGKILL);
}

TEST(ShellProgram, RestartFromThePageRunsTheExitHookThenANewShellWithANewEngineHost) {
  ShellLayout layout("restart", EngineHost::Real);
  ShellProcess shell(layout);
  ASSERT_TRUE(shell.wait_out("tarvik-page: engine-host ")) << shell.out() << shell.err();
  const auto engine = shell.engine_child();
  ASSERT_TRUE(engine);
  // The page's first button asks for the restart (a click on the page's empty part gives
  // it the keyboard, Tab reaches the button).
  shell.click(700, 850);
  shell.key("Tab Return");
  // The second start is logged by the same layout, so a count of 2 means the new shell has come as
  // far as launching its engine host. The old engine host must be dead by then, because the exit
  // hook runs before the restart.
  ASSERT_TRUE(wait_until([&] { return layout.engine_starts() == 2; }, 90s)) << shell.out() << shell.err();
  EXPECT_FALSE(gui_test::process_alive(*engine));
  ASSERT_TRUE(wait_until([&] {
    const std::string out = shell.out() + shell.err();
    // Looks for a second occurrence. While there is none at all, the inner find gives npos, npos +
    // 1 wraps to 0, and the outer search finds nothing either, so the wait continues.
    return out.find("tarvik-page: engine-host ", out.find("tarvik-page: engine-host ") + 1) != std::string::npos;
  }, 90s)) << shell.out() << shell.err();
  const auto again = shell.engine_child();
  ASSERT_TRUE(again);
  // A different process id shows that this is a new engine host and not the old one carried over
  // the restart.
  EXPECT_NE(*again, *engine);
  EXPECT_NE(gui_test::engine_status().find("\"state\":\"ready\""), std::string::npos);
  shell.key("ctrl+q");
  EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
  EXPECT_FALSE(gui_test::process_alive(*again));
}

// The install folder of a self-update is the running shell's own folder. The new build is
// the same program reporting version 0.2.1 to its page, with an engine host (a wrapper that
// logs its arguments, then runs the real one) and the bank; the old folder holds only the
// program, so the old shell reports "binary-missing".
TEST(ShellProgram, SelfUpdateReplacesItsOwnFolderAndRestartsIntoTheNewBuild) {
  ShellLayout layout("self-update", EngineHost::Missing);
  const fs::path install = layout.program().parent_path();
  // A marker that exists in the old folder alone. The file list at the end must not contain it,
  // which separates replacing the folder from copying the new files over it.
  std::ofstream(install / "old-only.txt") << "old";
  const fs::path bin = TARVIK_BIN_DIR;
  const fs::path release = layout.dir() / "release";
  fs::create_directories(release / "resources");
  std::string program = slurp(bin / "tarvik-desktop");
  const std::string reported = "window.__TARVIK_SHELL__ = { version: '0.2.0' };";
  int patched = 0;
  // The new text has the same length as the old, 5 characters, so no offset inside the binary
  // moves and the program still runs. Each replaced place no longer matches, and the search
  // resumes one byte further on.
  for (auto at = program.find(reported); at != std::string::npos; at = program.find(reported, at + 1), ++patched) {
    program.replace(at + reported.find("0.2.0"), 5, "0.2.1");
  }
  // If the program no longer contains this exact text, the test stops here instead of installing a
  // build that cannot be told from the old one.
  ASSERT_GT(patched, 0);
  std::ofstream(release / "tarvik-desktop", std::ios::binary) << program;
  const fs::path engine_args = layout.dir() / "new-engine-host-arguments";
  // Arguments are logged on one line, joined by spaces, and appended: a second start of the engine
  // host would add a line and fail the exact comparison below. exec lets the real program take
  // over the wrapper's process.
  std::ofstream(release / "tarvik-engine-host") << "#!/bin/sh\necho \"$@\" >> '" << engine_args.string() << "'\nexec '"
                                                << (bin / "tarvik-engine-host").string() << "' \"$@\"\n";
  // Files written through a stream are not executable, so the run permission has to be added
  // before the release is packed.
  for (const char* name : {"tarvik-desktop", "tarvik-engine-host"}) fs::permissions(release / name, fs::perms::owner_all);
  fs::copy_file(bin / "resources" / "GeneralUser-GS.sf3", release / "resources" / "GeneralUser-GS.sf3");
  // Has to stay in scope until the shell has checked and downloaded, as the endpoint, key and CA
  // file passed to the shell come from it.
  const gui_test::SignedRelease served(layout.dir() / "signed", release, "0.2.1", "The new build.");
  ASSERT_TRUE(served.ok());

  ShellProcess shell(layout, {{"TARVIK_ENGINE_AUDIO", std::nullopt},
                              {"TARVIK_TEST_UPDATE_ENDPOINT", served.endpoint()},
                              {"TARVIK_TEST_UPDATE_PUBKEY", served.pubkey()},
                              {"TARVIK_UPDATE_CA_FILE", served.ca_file().string()}});
  ASSERT_TRUE(shell.wait_out(R"(tarvik-page: engine-host {"state":"unavailable","reason":"binary-missing"})"))
      << diagnostics(shell);
  EXPECT_TRUE(shell.wait_out("tarvik-page: shell {\"version\":\"0.2.0\"}"));
  // The page's fourth button checks, downloads, installs and restarts.
  shell.click(700, 850);
  shell.key("Tab Tab Tab Tab Return");
  ASSERT_TRUE(shell.wait_out("tarvik-page: update install null")) << shell.out() << diagnostics(shell);
  // Counts in both streams together, so it does not matter on which one a console line arrives.
  const auto page_lines = [&](const std::string& prefix) {
    return gui_test::count(shell.out() + shell.err(), prefix);
  };
  // One line comes from the old build and one from the new, so 2 means that the restarted page has
  // its engine host status.
  ASSERT_TRUE(wait_until([&] { return page_lines("tarvik-page: engine-host ") == 2; }, 90s))
      << shell.out() << diagnostics(shell);
  // The restarted process is the new build, run from the install folder's new file.
  EXPECT_EQ(page_lines("tarvik-page: shell {\"version\":\"0.2.1\"}"), 1) << shell.out();
  // Linux appends " (deleted)" to this link when the running file has been removed. Equality with
  // the plain path therefore shows that the process runs the file now in the install folder, not
  // the old one.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(shell.pid()) + "/exe"), install / "tarvik-desktop");
  // It found the new folder's engine host and bank.
  EXPECT_EQ(slurp(engine_args), "--audio --audio-cache-dir " + fs::canonical(layout.data_dir() / "audio-cache").string() +
                                    " --asset-library-dir " + fs::canonical(layout.data_dir() / "asset-library").string() +
                                    " --instrument-bank-pinned --instrument-bank " +
                                    (install / "resources" / "GeneralUser-GS.sf3").string() + "\n");
  // Ready within the launcher's 2 s only where the bank decodes that fast.
  const std::string status = gui_test::engine_status();
  // Both outcomes are accepted, since decoding time depends on the machine, but each is checked in
  // full: ready must come with audio and bank, and any other status must be exactly "no-port".
  if (status.find("\"ready\"") != std::string::npos) {
    EXPECT_NE(status.find("\"audio\":true,\"bank\":true"), std::string::npos) << status;
  } else {
    EXPECT_EQ(status, R"({"state":"unavailable","reason":"no-port"})");
  }
  // Nothing of the old folder remains: the install folder holds the release, and no
  // staging folder is left beside it.
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(install)) {
    files.push_back(fs::relative(entry.path(), install).string());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  // Folders are listed too, hence the entry "resources" by itself.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"resources", "resources/GeneralUser-GS.sf3", "tarvik-desktop",
                                             "tarvik-engine-host"}));
  for (const auto& entry : fs::directory_iterator(install.parent_path())) {
    // A leftover staging folder would be recognised by a name that begins with a dot, so no such
    // entry may stand beside the install folder.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  shell.key("ctrl+q");
  EXPECT_EQ(shell.wait_exit(), 0) << diagnostics(shell);
}

}  // namespace
