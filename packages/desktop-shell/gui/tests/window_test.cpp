// The shell's windows on the framework under a real display server: the main window, the
// menu and native commands, IPC with its permission check and the file-save router, the
// opener, popups and the drag strip.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "native_commands.hpp"
#include "run.hpp"
#include "support/gui_harness.hpp"

namespace {

using namespace gui_test;
namespace dl = tarvik_desktop_lib;
using namespace std::chrono_literals;

// The colour is sampled before the test waits for the page to load, since the point is what the
// user sees ahead of the page's own paint. Size, init script and window settings follow.
TEST(ShellWindow, BackgroundBeforePaintInitScriptAndSize) {
  PageServer server({{"/", test_page()}, {"/slow.html", test_page()}});
  ASSERT_TRUE(server.ok());
  run_app("com.tarvik.test.main2", [](fw::App& app) {
    auto built = app.build_window(dl::main_window_spec("http://localhost:44631/slow.html", kHosts));
    ASSERT_TRUE(built);
    fw::Window w = *built;
    GtkWidget* view = GTK_WIDGET(w.webview());
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(view); }));
    // The first frame reaches the X server a little after mapping (later on a loaded
    // machine): wait until something is drawn there, then it must be the shell's colour,
    // never the page's white.
    std::optional<std::array<int, 3>> px;
    // Gives the screen pixel at the middle of the view: the window's origin on the screen, plus
    // the view's offset in that window, plus half its size. An origin of (100, 50) with a view of
    // 1440 by 800 at (0, 0) samples (820, 450).
    const auto centre = [&] {
      int ox = 0, oy = 0;
      gdk_window_get_origin(gtk_widget_get_window(view), &ox, &oy);
      GtkAllocation a;
      gtk_widget_get_allocation(view, &a);
      return screen_pixel(ox + a.x + a.width / 2, oy + a.y + a.height / 2);
    };
    // Pure black counts as nothing drawn yet. The result of the wait is not checked, because px
    // keeps the last sample and the expectations below then report that colour.
    pump_until([&] {
      px = centre();
      return px && *px != std::array<int, 3>{0, 0, 0};
    }, 60s);
    ASSERT_TRUE(px);
    EXPECT_EQ(*px, (std::array<int, 3>{13, 19, 33}));
    EXPECT_TRUE(loaded(w, "http://localhost:44631/slow.html"));
    EXPECT_EQ(eval_json(w, "window.__TARVIK_SHELL__.version"), "\"0.2.0\"");
    EXPECT_EQ(eval_json(w, "window.innerWidth"), "1440");
    EXPECT_EQ(w.spec().button_inset, (std::pair<double, double>{16, 31}));
    EXPECT_TRUE(w.spec().overlay_title_bar);
    // The request is narrower than the window allows: 1000 is raised to the minimum width of 1120,
    // while the height of 300 is taken as asked. The width is polled because a resize reaches the
    // page only after some turns of the main loop.
    gtk_window_resize(w.gtk_window(), 1000, 300);
    pump_until([&] { return eval_json(w, "window.innerWidth") == "1120"; }, 3s);
    EXPECT_EQ(eval_json(w, "window.innerWidth"), "1120");
    int width = 0, height = 0;
    gtk_window_get_size(w.gtk_window(), &width, &height);
    EXPECT_EQ(height, 300);
    // Every load gets the init script.
    webkit_web_view_reload(w.webview());
    // The reload is asynchronous. Without this pause the old document could still answer the
    // query, and the test would pass without seeing the new load.
    pump_for(200ms);
    EXPECT_TRUE(pump_until([&] { return eval_json(w, "window.__TARVIK_SHELL__.version") == "\"0.2.0\""; }));
  });
}

// Commands are sent by four routes: a direct dispatch, the menu item's action, the keyboard and
// the action group. The page's log is the common record, and its total at the end also proves
// which commands stayed silent.
TEST(ShellWindow, MenuAndNativeCommands) {
  PageServer server({{"/", test_page()}});
  ASSERT_TRUE(server.ok());
  run_app("com.tarvik.test.menu", [](fw::App& app) {
    // No main window: nothing, no crash.
    dl::dispatch_native_command(app, "save");
    ASSERT_TRUE(dl::install_menu(app));
    auto w = open_main(app);
    GApplication* gapp = G_APPLICATION(app.gtk_application());
    GMenuModel* bar = gtk_application_get_menubar(GTK_APPLICATION(gapp));
    ASSERT_EQ(g_menu_model_get_n_items(bar), 6);
    // The position in this list is also the index into application_menu() below, so the order
    // matters as much as the texts.
    const char* titles[] = {"tar.vik", "File", "Edit", "View", "Window", "Help"};
    for (int i = 0; i < 6; ++i) {
      gchar* label = nullptr;
      g_menu_model_get_item_attribute(bar, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
      EXPECT_STREQ(label, titles[i]);
      g_free(label);
    }
    // The own items of every submenu in order: texts byte for byte, identifiers and
    // accelerators as the shell describes them.
    for (int i = 0; i < 6; ++i) {
      // Both lists hold "id|text|accelerator" lines, so one comparison covers content and order,
      // and a failure prints the differing entries. Standard items carry no "tarvik-id" and are
      // left out of the installed list, just as entries of other kinds are left out of the
      // described one.
      std::vector<std::string> installed, described;
      GMenuModel* sub = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
      for (int j = 0; j < g_menu_model_get_n_items(sub); ++j) {
        // The link is null for an entry that is not a section. The loop condition and the unref
        // below both allow for that.
        GMenuModel* section = g_menu_model_get_item_link(sub, j, G_MENU_LINK_SECTION);
        for (int k = 0; section && k < g_menu_model_get_n_items(section); ++k) {
          gchar *label = nullptr, *id = nullptr;
          g_menu_model_get_item_attribute(section, k, G_MENU_ATTRIBUTE_LABEL, "s", &label);
          if (g_menu_model_get_item_attribute(section, k, "tarvik-id", "s", &id)) {
            // Accelerators are bound to an action together with its target, so the lookup needs
            // the detailed name, for example app.native-command('save'). An item without one gives
            // an empty array, whose first element is null and becomes an empty string.
            const std::string detailed = std::string("app.native-command('") + id + "')";
            gchar** accels = gtk_application_get_accels_for_action(GTK_APPLICATION(gapp), detailed.c_str());
            installed.push_back(std::string(id) + "|" + label + "|" + (accels[0] ? accels[0] : ""));
            g_strfreev(accels);
          }
          g_free(label);
          g_free(id);
        }
        if (section) g_object_unref(section);
      }
      g_object_unref(sub);
      for (const auto& e : dl::application_menu()[static_cast<std::size_t>(i)].entries) {
        if (e.kind == dl::MenuEntry::Kind::Item) {
          described.push_back(std::string(e.id) + "|" + std::string(e.text) + "|" + std::string(e.accelerator));
        }
      }
      EXPECT_EQ(installed, described) << titles[i];
    }
    // File > Save through the menu's own action and target.
    GMenuModel* file = g_menu_model_get_item_link(bar, 1, G_MENU_LINK_SUBMENU);
    // Save is the first item of File's second section. Its action and target are read from the
    // model and then activated, so the test fails if the item is wired to the wrong command even
    // when the handler works.
    GMenuModel* section = g_menu_model_get_item_link(file, 1, G_MENU_LINK_SECTION);
    gchar* action = nullptr;
    GVariant* target = g_menu_model_get_item_attribute_value(section, 0, G_MENU_ATTRIBUTE_TARGET, nullptr);
    g_menu_model_get_item_attribute(section, 0, G_MENU_ATTRIBUTE_ACTION, "s", &action);
    ASSERT_STREQ(action, "app.native-command");
    EXPECT_STREQ(g_variant_get_string(target, nullptr), "save");
    g_action_group_activate_action(G_ACTION_GROUP(gapp), "native-command", target);
    g_variant_unref(target);
    g_free(action);
    g_object_unref(section);
    g_object_unref(file);
    ASSERT_TRUE(wait_log(w, "native {\"commandId\":\"save\"}"));
    // Ctrl+S in the window.
    gtk_window_present(w.gtk_window());
    // xdotool sends the keys to whichever window has the focus, so the test first gives the window
    // time to become active.
    pump_until([&] { return gtk_window_is_active(w.gtk_window()); }, 3s);
    shell("xdotool key ctrl+s");
    // The count is 2 because the menu activation above has already logged the same line once.
    EXPECT_TRUE(pump_until([&] { return count(page_log(w), "native {\"commandId\":\"save\"}") == 2; }, 5s));
    g_action_group_activate_action(G_ACTION_GROUP(gapp), "native-command", g_variant_new_string("about"));
    EXPECT_TRUE(wait_log(w, "native {\"command\":\"about\",\"commandId\":\"about\"}"));
    // None of these three identifiers may reach the page: the first differs from "save" in its
    // capital letter and the last is empty. "cut" is sent after them, so once its line is logged
    // any line from them should be there too, and the total below would show it.
    for (const char* id : {"Save", "quit", ""}) dl::dispatch_native_command(app, id);
    dl::dispatch_native_command(app, "cut");
    EXPECT_TRUE(wait_log(w, "native {\"commandId\":\"cut\"}"));
    // Edit > Copy: the web view copies its selection; no native command.
    eval_json(w, "(window.getSelection().selectAllChildren(document.getElementById('t')), 1)");
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The known text replaces whatever the clipboard held, so "copy me" can only come from the
    // copy that follows.
    gtk_clipboard_set_text(clip, "before", -1);
    g_action_group_activate_action(G_ACTION_GROUP(gapp), "std-copy", nullptr);
    std::string copied;
    pump_until([&] {
      // The call returns null when the clipboard holds no text; the copy then counts as not yet
      // arrived and the polling goes on.
      gchar* t = gtk_clipboard_wait_for_text(clip);
      copied = t ? t : "";
      g_free(t);
      return copied == "copy me";
    }, 5s);
    EXPECT_EQ(copied, "copy me");
    // This gives a wrongly sent native command time to reach the log before the lines are counted.
    pump_for(100ms);
    const auto log = page_log(w);
    // The four are save from the menu, save from the keyboard, about and cut.
    EXPECT_EQ(count(log, "native "), 4) << log;
    EXPECT_EQ(count(log, "copy\""), 0) << log;
  });
}

// The steps share one page log that is never cleared, so the expected counts build on the calls
// made earlier in the test. Moving or adding a call changes the numbers further down.
TEST(ShellWindow, IpcPermissionsRouterAndOpener) {
  const std::string root = std::filesystem::temp_directory_path() / ("tarvik-ipc-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  const std::string answers = root + "/answers.txt";
  // There is one line for each dialog the test opens, in order: a path for the first call, a
  // cancel for the second, and a line with 1500 for the third, which must still be open while
  // another call is refused. The calls with bad arguments must open no dialog, or they would use
  // up a line.
  std::ofstream(answers) << "0 " << root << "/a.bin\n0 cancel\n1500 " << root << "/b.bin\n";
  setenv("TARVIK_FW_DIALOG_ANSWERS", answers.c_str(), 1);
  PageServer server({{"/", test_page()}});
  ASSERT_TRUE(server.ok());
  run_app("com.tarvik.test.ipc", [&](fw::App& app) {
    auto w = open_main(app);
    auto js = [&](const std::string& s) { eval_json(w, "(" + s + ", 1)"); };
    js("call('begin_file_save', {filename: 'a.bin', byteLength: 5})");
    ASSERT_TRUE(wait_log(w, "ok begin_file_save \""));
    // The pattern includes both quotes, so a token that is one character shorter or longer, or
    // holds another character, does not match.
    const std::regex token_line("ok begin_file_save \"[A-Za-z0-9_-]{43}\"");
    EXPECT_TRUE(std::regex_search(page_log(w), token_line)) << page_log(w);
    js("call('begin_file_save', {filename: 'a.bin', byteLength: 5})");
    // A cancelled dialog is a successful answer of null and not an error.
    EXPECT_TRUE(wait_log(w, "ok begin_file_save null"));
    js("call('begin_file_save', {filename: '', byteLength: 5})");
    EXPECT_TRUE(wait_log(w, "err begin_file_save filename must not be empty"));
    for (const char* bad : {"{filename: 'x', byteLength: -1}", "{filename: 'x', byteLength: 1.5}", "[1]", "'x'",
                            "{filename: 5, byteLength: 1}"}) {
      js(std::string("call('begin_file_save', ") + bad + ")");
    }
    // All five are refused with the same text: a negative length, a fraction, an array, a string
    // in place of the object, and a filename that is a number. The empty filename above has its
    // own message and is not counted here.
    EXPECT_TRUE(pump_until([&] { return count(page_log(w), "err begin_file_save invalid arguments") == 5; }));
    // Two at once while the dialog waits: the second is refused; the router returned at
    // once, so a later call's answer comes first.
    js("call('begin_file_save', {filename: 'b.bin', byteLength: 1}), call('begin_file_save', {filename: 'c.bin', "
       "byteLength: 1}), call('begin_file_savex', {})");
    // The first of the two tokens dates from the start of the test, so the count reaches 2 only
    // when the delayed dialog has been answered.
    ASSERT_TRUE(pump_until([&] { return count(page_log(w), "ok begin_file_save \"") == 2; }, 8s)) << page_log(w);
    const auto log = page_log(w);
    const auto active = log.find("err begin_file_save a file save is already active");
    const auto unknown = log.find("err begin_file_savex unknown command");
    EXPECT_NE(active, std::string::npos) << log;
    // The last token belongs to the delayed save, so the unknown command must appear before it. If
    // that error were missing, its position would be npos, the largest value, and the comparison
    // would fail too.
    EXPECT_LT(unknown, log.rfind("ok begin_file_save \"")) << log;
    EXPECT_EQ(count(log, "ok begin_file_save \""), 2) << log;
    // Commands outside the capability.
    js("call('plugin:updater|download_and_install', {}), call('plugin:process|exit', {}), call('nope', {})");
    // Three refusals come from this line and one from begin_file_savex above.
    EXPECT_TRUE(pump_until([&] { return count(page_log(w), "unknown command") == 4; })) << page_log(w);
    // The opener: the maker's site only.
    js("call('plugin:opener|open_url', {url: 'mailto:a@b'}), call('plugin:opener|open_url', {url: "
       "'https://evil.invalid/'})");
    EXPECT_TRUE(pump_until([&] { return count(page_log(w), "err plugin:opener|open_url not allowed") == 2; }))
        << page_log(w);
    js("call('plugin:opener|open_url', {url: 'https://tarvik.invalid'})");
    EXPECT_TRUE(wait_log(w, "ok plugin:opener|open_url null"));
    // The variable must be set before the test runs, because a string cannot be built from a null
    // pointer.
    const std::string opened = std::string(std::getenv("TARVIK_GUI_TEST_ROOT")) + "/opened.txt";
    // The record is polled because the page's answer may arrive before the line is written.
    EXPECT_TRUE(pump_until([&] {
      std::ifstream in(opened);
      std::string line;
      return std::getline(in, line) && line == "1 https://tarvik.invalid";
    }, 5s));
    // Another window's page is refused (pages of other origins in the main window have no
    // IPC entry point at all).
    fw::WindowSpec other;
    // The address is the same as the main window's, so only the label can be the reason for the
    // refusal below.
    other.label = "other";
    other.url = "http://localhost:44631/";
    auto o = app.build_window(other);
    ASSERT_TRUE(o);
    ASSERT_TRUE(loaded(*o, "http://localhost:44631/"));
    eval_json(*o, "(call('begin_file_save', {filename: 'a', byteLength: 1}), 1)");
    EXPECT_TRUE(wait_log(*o, "err begin_file_save command not allowed"));
  });
  // The variable belongs to the whole process, so it is removed before other tests run.
  unsetenv("TARVIK_FW_DIALOG_ANSWERS");
}

}  // namespace
