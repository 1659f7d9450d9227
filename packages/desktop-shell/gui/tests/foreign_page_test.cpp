// Foreign pages in shell windows: the sign-in popup loads any origin by design, and the
// main window can be taken off the shell's origin. Neither writes a file (every download is
// refused), and the shell's scripts for its own page (native commands, the captcha
// cancel with its session token, the IPC probe) never run in a foreign page.
#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "run.hpp"
#include "support/gui_harness.hpp"

namespace {

using namespace gui_test;
namespace dl = tarvik_desktop_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every path under `root` (folders included).
std::set<std::string> paths_under(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().string());
  }
  return out;
}

// Runs everything the main loop holds already (the framework posts its work there, in
// order), then a script round trip, so every script posted before has run in the page.
void settle(fw::App& app, const fw::Window& w) {
  bool posted = false;
  ASSERT_TRUE(app.post([&](fw::App&) { posted = true; }));
  ASSERT_TRUE(pump_until([&] { return posted; }, 60s));
  ASSERT_TRUE(eval_json(w, "1"));
}

// The page asks for a download four ways; each is refused (waited for one at a time).
void ask_for_downloads(const fw::Window& w) {
  const char* const asks[] = {
      "(location.href = '/attachment-navigation', 1)",
      "(location.href = '/octet-navigation', 1)",
      "(document.getElementById('link').click(), 1)",
      "(function() { var a = document.createElement('a'); a.download = 'blob.txt';"
      " a.href = URL.createObjectURL(new Blob(['blob'])); document.body.appendChild(a); a.click(); return 1; "
      "})()",
  };
  for (const char* ask : asks) {
    const std::size_t before = fw::refused_downloads();
    eval_json(w, ask);
    ASSERT_TRUE(pump_until([&] { return fw::refused_downloads() > before; }, 60s)) << "not refused: " << ask;
  }
}

TEST(ForeignPages, AttachmentsToThePopupAndTheMainWindowWriteNoFile) {
  PageServer shell_pages({{"/", test_page()}});
  ASSERT_TRUE(shell_pages.ok());
  PageServer foreign({{"/", test_page("<a id='link' href='/attachment-link' download='link.txt'>save</a>")},
                      {"/attachment-navigation", "attached"},
                      {"/attachment-link", "linked"},
                      {"/octet-navigation", "octets"}},
                     0);
  ASSERT_TRUE(foreign.ok());
  const std::string foreign_page = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/";
  run_app("com.tarvik.test.downloads", [&](fw::App& app) {
    // The harness's own home: where WebKit would put downloads (no download folder set).
    const fs::path home = g_get_home_dir();
    ASSERT_EQ(home, fs::path(std::getenv("HOME")));
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    ASSERT_TRUE(!downloads || fs::path(downloads).string().starts_with(home.string())) << downloads;
    const auto before = paths_under(home);

    fw::Window w = open_main(app);
    const std::string label = "tone3000-auth-" + std::to_string(dl::AUTH_POPUP_COUNTER.load());
    eval_json(w, "(window.open('" + https_url(kHosts.tone3000, "/oauth") + "'), 1)");
    ASSERT_TRUE(pump_until([&] { return app.get_window(label).has_value(); }, 60s));
    const fw::Window popup = *app.get_window(label);
    ASSERT_TRUE(pump_until([&] { return eval_json(popup, "document.title") == "\"https /oauth\""; }, 60s));
    for (const fw::Window& window : {popup, w}) {
      eval_json(window, "(location.href = '" + foreign_page + "', 1)");
      ASSERT_TRUE(loaded(window, foreign_page)) << window.label();
      ask_for_downloads(window);
      if (testing::Test::HasFailure()) break;
      EXPECT_TRUE(loaded(window, foreign_page)) << window.label();
    }
    // Each window was served both answers.
    const auto targets = foreign.targets();
    for (const auto& target : {"/attachment-navigation", "/octet-navigation"}) {
      EXPECT_GE(std::count(targets.begin(), targets.end(), std::string(target)), 2) << target;
    }
    const auto after = paths_under(home);
    for (const auto& path : after) EXPECT_TRUE(before.contains(path)) << "written: " << path;
  });
}

TEST(ForeignPages, TheShellsScriptsRunOnlyInItsOwnPages) {
  PageServer shell_pages({{"/", test_page()}});
  ASSERT_TRUE(shell_pages.ok());
  PageServer foreign({{"/", test_page()}}, 0);
  ASSERT_TRUE(foreign.ok());
  const std::string foreign_page = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/";
  run_app("com.tarvik.test.scripts", [&](fw::App& app) {
    fw::Window w = open_main(app);
    const std::string solve = https_url(kHosts.solve, "/captcha-solve.html#session=" + kToken);
    // Each round opens a captcha popup from the main window, (the second time) takes the
    // main window to a foreign page, then closes the popup and sends a native command.
    for (const bool away : {false, true}) {
      const std::string label = "captcha-solve-" + std::to_string(dl::SOLVE_POPUP_COUNTER.load());
      eval_json(w, "(window.open('" + solve + "'), 1)");
      ASSERT_TRUE(pump_until([&] { return app.get_window(label).has_value(); }, 60s));
      if (away) {
        eval_json(w, "(location.href = '" + foreign_page + "', 1)");
        ASSERT_TRUE(loaded(w, foreign_page));
      }
      ASSERT_TRUE(app.get_window(label)->close());
      ASSERT_TRUE(pump_until([&] { return !app.get_window(label); }, 60s));
      dl::dispatch_native_command(app, "save");
      settle(app, w);
      const std::string log = page_log(w);
      if (away) {
        EXPECT_EQ(log, "") << "a foreign page was given the shell's scripts";
      } else {
        EXPECT_EQ(log, "probe popup-close\ncancel " + kToken + "\nnative {\"commandId\":\"save\"}");
      }
    }
  });
}

}  // namespace
