// Foreign pages in shell windows: the sign-in popup loads any origin by design, and the
// main window can be taken off the shell's origin. Neither writes a file: every download
// is refused.
#include <gtest/gtest.h>
#include <glib.h>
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

// The page asks for a download four ways; each is refused (waited for one at a time).
void ask_for_downloads(const fw::Window& w) {
  const char* const asks[] = {
      "(location.href = '/attachment-navigation', 1)",
      "(location.href = '/octet-navigation', 1)",
      "(document.getElementById('link').click(), 1)",
      "(function() { var a = document.createElement('a'); a.download = 'blob.txt';"
      " a.href = URL.createObjectURL(new Blob(['blob'])); document.body.appendChild(a); a.click(); return 1; })()",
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

}  // namespace
