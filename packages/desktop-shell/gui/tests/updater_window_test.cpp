// The updater plugin from the main window's page: a release signed with Debian's minisign
// and served by a loopback https server (Python's ssl, a certificate made by openssl) is
// checked, downloaded and installed into a temporary install folder; the combined command
// is refused; after the install a restart runs the exit hook once and starts anew.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "run.hpp"
#include "support/gui_harness.hpp"
#include "support/signed_release.hpp"
#include "updater_plugin.hpp"

namespace {

using namespace gui_test;
namespace dl = tarvik_desktop_lib;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A signed release "0.2.1" on a loopback https server, and an install folder holding
// the old version.
struct Release {
  // Everything the fixture writes lies below dir, so removing dir cleans up the install folder,
  // the release content and the signed copy together.
  fs::path dir, install;
  std::unique_ptr<SignedRelease> signed_release;

  // The content under "release" must be complete before SignedRelease is built, because its
  // constructor packs that folder at once. The process number keeps test processes running at the
  // same time apart, and the first remove_all clears what an earlier process with the same number
  // left.
  Release() {
    dir = fs::temp_directory_path() / ("tarvik-update-gui-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    install = dir / "app" / "tarvik";
    write_file(install / "tarvik-desktop", "old desktop");
    // The release has no such file, so its absence after an install shows that the old folder was
    // replaced and not merely written over.
    write_file(install / "resources" / "old-only.txt", "old");
    write_file(dir / "release" / "tarvik-desktop", "new desktop");
    write_file(dir / "release" / "resources" / "GeneralUser-GS.sf3", "bank");
    signed_release = std::make_unique<SignedRelease>(dir / "signed", dir / "release", "0.2.1", "New bank.");
  }

  ~Release() {
    // The server works inside dir, so it is stopped before the folder goes.
    signed_release.reset();
    fs::remove_all(dir);
  }

  // The current version 0.2.0 is one patch below the served 0.2.1, which is what makes the check
  // report an update. The server's certificate is self-signed, so the transfer needs it as an
  // extra authority.
  dl::updater::UpdaterConfig config() const {
    dl::updater::UpdaterConfig c;
    c.endpoint = signed_release->endpoint();
    c.pubkey = signed_release->pubkey();
    c.current = *dl::app_config::parse_semver("0.2.0");
    c.install_dir = install;
    c.transfer.extra_ca_file = signed_release->ca_file();
    return c;
  }
};

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The install folder is read between the steps to show that a download alone changes nothing and
// that only the install swaps the program.
TEST(UpdaterWindow, MainPageChecksDownloadsAndInstallsButCannotDoBothAtOnce) {
  ensure_display();
  Release release;
  ASSERT_TRUE(release.signed_release->ok());
  PageServer server({{"/", std::string("<!doctype html><html><head>") + kLogScript + "</head><body></body></html>"}});
  ASSERT_TRUE(server.ok());
  run_app(
      "com.tarvik.test.updater.window",
      [&](fw::App& app) {
        auto built = app.build_window(dl::main_window_spec("http://localhost:44631/", {}));
        ASSERT_TRUE(built);
        const fw::Window w = *built;
        // The calls below need both the finished page and the `call` function from the log script.
        // The expected text has inner quotes because eval_json gives the result as JSON.
        ASSERT_TRUE(pump_until([&] {
          return eval_json(w, "location.href + ' ' + document.readyState + ' ' + typeof call") ==
                 "\"http://localhost:44631/ complete function\"";
        }));
        // The comma expression makes the script's value 1 instead of whatever the call returns.
        // The answer is read later from the page's log.
        auto js = [&](const std::string& s) { eval_json(w, "(" + s + ", 1)"); };
        js("call('plugin:updater|download_and_install', {})");
        EXPECT_TRUE(wait_log(w, "err plugin:updater|download_and_install unknown command")) << page_log(w);
        js("call('plugin:updater|check', {})");
        EXPECT_TRUE(wait_log(w,
                             "ok plugin:updater|check {\"available\":true,\"currentVersion\":\"0.2.0\",\"version\":"
                             "\"0.2.1\",\"notes\":\"New bank.\"}"))
            << page_log(w);
        js("call('plugin:updater|download', {})");
        const auto bytes = fs::file_size(release.signed_release->archive());
        EXPECT_TRUE(wait_log(w, "ok plugin:updater|download {\"version\":\"0.2.1\",\"bytes\":" +
                                    std::to_string(bytes) + "}"))
            << page_log(w);
        EXPECT_EQ(read_file(release.install / "tarvik-desktop"), "old desktop");
        js("call('plugin:updater|install', {})");
        EXPECT_TRUE(wait_log(w, "ok plugin:updater|install null")) << page_log(w);
        EXPECT_EQ(read_file(release.install / "tarvik-desktop"), "new desktop");
        EXPECT_FALSE(fs::exists(release.install / "resources" / "old-only.txt"));
        // Nothing left to install; the refusal reaches the page as an error.
        js("call('plugin:updater|install', {})");
        EXPECT_TRUE(wait_log(w, "err plugin:updater|install no update has been downloaded")) << page_log(w);
        // The one mention is the refusal logged at the start; a second would mean that the
        // combined command had been answered again.
        EXPECT_EQ(count(page_log(w), "download_and_install"), 1);
      },
      [&](fw::Builder& builder) { builder.plugin(dl::updater_plugin(release.config())); });
}

// The page's script drives the whole update inside a separate probe program, because a restart
// replaces the running process and could not be observed from within this one.
TEST(UpdaterWindow, RestartAfterInstallRunsTheExitHookOnceAndStartsAnew) {
  ensure_display();
  Release release;
  // Each step returns its promise, so the next begins only after the one before has succeeded. A
  // refused step ends the chain before the restart, and the log compared below then lacks its
  // later lines.
  const std::string page =
      "<!doctype html><html><body><script>"
      "window.addEventListener('load', function() {"
      " var ipc = window.tarvikIpc;"
      " ipc.invoke('plugin:updater|check', {})"
      "  .then(function() { return ipc.invoke('plugin:updater|download', {}); })"
      "  .then(function() { return ipc.invoke('plugin:updater|install', {}); })"
      "  .then(function() { return ipc.invoke('plugin:process|restart', {}); });"
      "});</script></body></html>";
  PageServer server({{"/update.html", page}});
  ASSERT_TRUE(server.ok());
  const std::string log = (release.dir / "probe.log").string();
  // The probe inherits this process's environment, so a value left there must be removed before
  // the first start.
  unsetenv("TARVIK_UPDATER_PROBE_RESTARTED");
  const std::string probe = std::string(TARVIK_BIN_DIR) + "/updater_restart_probe";
  const auto& served = *release.signed_release;
  ASSERT_TRUE(served.ok());
  // A probe that hangs is ended after 60 seconds, which gives a status other than 0 and fails the
  // test.
  const int status = shell("timeout 60 " + probe + " " + log + " " + release.install.string() + " " +
                           served.endpoint() + " " + served.pubkey() + " " + served.ca_file().string());
  EXPECT_EQ(status, 0);
  // The two "exit" lines stand around the second start: one hook run for each process. The middle
  // line carries "new desktop", the content of the installed program, so the second start came
  // after the swap.
  EXPECT_EQ(read_file(log), "exit\nagain new desktop\nexit\n");
}

}  // namespace
