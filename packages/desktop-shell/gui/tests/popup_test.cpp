// Popups, the browser hand-off and the drag strip under a real display server; the popup
// hosts are local names served by the harness's https server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "native_drag_reserve.hpp"
#include "run.hpp"
#include "support/gui_harness.hpp"

namespace {

using namespace gui_test;
namespace dl = tarvik_desktop_lib;
using namespace std::chrono_literals;

std::string opened_file() { return std::string(std::getenv("TARVIK_GUI_TEST_ROOT")) + "/opened.txt"; }

bool titled(const fw::Window& w, const std::string& title) {
  return pump_until([&] { return eval_json(w, "document.title") == "\"" + title + "\""; });
}

// The lightness (0 to 1) of a window's background as its style gives it.
double background_lightness(GtkWindow* window) {
  GdkRGBA* colour = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STATE_FLAG_NORMAL,
                        "background-color", &colour, nullptr);
  const double lightness = colour ? (colour->red + colour->green + colour->blue) / 3 : -1;
  if (colour) gdk_rgba_free(colour);
  return lightness;
}

// A page's invocation of `begin_file_save`; its refusal text lands in the page's title.
void try_invoke(const fw::Window& w) {
  eval_json(w, "(window.tarvikIpc.invoke('begin_file_save', {filename: 'a', byteLength: 1})"
               ".then(function() { document.title = 'invoked'; }, function(e) { document.title = e.message; }), 1)");
}

TEST(ShellPopups, CaptchaPopupsOverHttpsAndTheBrowserHandOff) {
  PageServer server({{"/", test_page()}});
  ASSERT_TRUE(server.ok());
  run_app("com.tarvik.test.popups", [](fw::App& app) {
    fw::Window w = open_main(app);
    const auto first = dl::SOLVE_POPUP_COUNTER.load();
    const std::string l0 = "captcha-solve-" + std::to_string(first);
    const std::string l1 = "captcha-solve-" + std::to_string(first + 1);
    const std::string solve = https_url(kHosts.solve, "/captcha-solve.html#session=" + kToken);
    eval_json(w, "(window.open('" + solve + "'), 1)");
    ASSERT_TRUE(pump_until([&] { return app.get_window(l0).has_value(); }));
    auto p0 = *app.get_window(l0);
    EXPECT_EQ(p0.spec().title, "Verify you're human");
    EXPECT_EQ(p0.spec().theme, fw::Theme::Dark);
    EXPECT_TRUE(titled(p0, "https /captcha-solve.html"));
    int width = 0, height = 0;
    gtk_window_get_size(p0.gtk_window(), &width, &height);
    EXPECT_EQ(width, 340);
    EXPECT_EQ(height, 540);
    // Dark is the popup's own: the screen's settings stay as they were, and a window made
    // afterwards is light.
    EXPECT_LT(background_lightness(p0.gtk_window()), 0.5);
    gboolean prefer_dark = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    EXPECT_FALSE(prefer_dark);
    fw::WindowSpec plain_spec;
    plain_spec.label = "plain";
    auto plain = app.build_window(plain_spec);
    ASSERT_TRUE(plain);
    EXPECT_GT(background_lightness(plain->gtk_window()), 0.5);
    gtk_widget_destroy(GTK_WIDGET(plain->gtk_window()));
    // A popup page can invoke no command.
    try_invoke(p0);
    EXPECT_TRUE(titled(p0, "command not allowed"));
    // A second open closes the first, which reports its token as cancelled after the probe.
    eval_json(w, "(window.open('" + solve + "'), 1)");
    ASSERT_TRUE(pump_until([&] { return app.get_window(l1).has_value() && !app.get_window(l0); }));
    ASSERT_TRUE(wait_log(w, "cancel " + kToken));
    const auto log = page_log(w);
    EXPECT_LT(log.find("probe popup-close"), log.find("cancel " + kToken)) << log;
    // The close path on another host loads; on a solve host it closes the popup, solved:
    // only the probe.
    auto p1 = *app.get_window(l1);
    webkit_web_view_load_uri(p1.webview(), https_url(kHosts.tone3000, "/captcha-solve-close").c_str());
    EXPECT_TRUE(titled(p1, "https /captcha-solve-close"));
    webkit_web_view_load_uri(p1.webview(), https_url(kHosts.solve, "/captcha-solve-close").c_str());
    ASSERT_TRUE(pump_until([&] { return !app.get_window(l1); }));
    pump_for(300ms);
    EXPECT_EQ(count(page_log(w), "probe popup-close"), 2) << page_log(w);
    EXPECT_EQ(count(page_log(w), "cancel "), 1) << page_log(w);
    // Other https sites go to the system browser, with one argument; the rest does nothing.
    eval_json(w, "(window.open('https://other.example/captcha-solve.html#x'), window.open('mailto:a@b'), "
                 "window.open('about:blank'), window.open('http://localhost:44631/captcha-solve.html'), 1)");
    EXPECT_TRUE(pump_until([&] {
      return read_all(opened_file()).find("1 https://other.example/captcha-solve.html#x\n") != std::string::npos;
    }));
    pump_for(300ms);
    EXPECT_EQ(app.windows().size(), 1u);
    EXPECT_EQ(dl::SOLVE_POPUP_COUNTER.load(), first + 2);
  });
}

TEST(ShellPopups, SignInPopupSizePlaceAndNavigation) {
  PageServer server({{"/", test_page()}, {"/tone3000-callback", test_page()}});
  ASSERT_TRUE(server.ok());
  run_app("com.tarvik.test.signin", [](fw::App& app) {
    fw::Window w = open_main(app);
    // The sign-in popup at the requested size and place.
    const std::string a0 = "tone3000-auth-" + std::to_string(dl::AUTH_POPUP_COUNTER.load());
    eval_json(w, "(window.open('" + https_url(kHosts.tone3000, "/oauth") +
                     "', '_blank', 'width=500,height=600,left=40,top=60'), 1)");
    ASSERT_TRUE(pump_until([&] { return app.get_window(a0).has_value(); }));
    auto auth = *app.get_window(a0);
    EXPECT_EQ(auth.spec().title, "Connect TONE3000");
    EXPECT_TRUE(titled(auth, "https /oauth"));
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(auth.gtk_window(), &width, &height);
    EXPECT_EQ(width, 500);
    EXPECT_EQ(height, 600);
    EXPECT_TRUE(pump_until([&] {
      gdk_window_get_root_origin(gtk_widget_get_window(GTK_WIDGET(auth.gtk_window())), &x, &y);
      return x == 40 && y == 60;
    }, 3s)) << x << " " << y;
    // Other sites load; on the shell's origin the callback loads, "/" is blocked and
    // "/tone3000-close" closes the popup without loading.
    webkit_web_view_load_uri(auth.webview(), https_url(kHosts.solve, "/elsewhere").c_str());
    EXPECT_TRUE(titled(auth, "https /elsewhere"));
    webkit_web_view_load_uri(auth.webview(), "http://localhost:44631/tone3000-callback?code=1");
    ASSERT_TRUE(loaded(auth, "http://localhost:44631/tone3000-callback?code=1"));
    // Even on the shell's origin its page can invoke nothing.
    try_invoke(auth);
    EXPECT_TRUE(titled(auth, "command not allowed"));
    webkit_web_view_load_uri(auth.webview(), "http://localhost:44631/");
    pump_for(300ms);
    EXPECT_EQ(eval_json(auth, "location.pathname"), "\"/tone3000-callback\"");
    webkit_web_view_load_uri(auth.webview(), "http://localhost:44631/tone3000-close");
    ASSERT_TRUE(pump_until([&] { return !app.get_window(a0); }));
    EXPECT_TRUE(wait_log(w, "probe popup-close"));
    // Without size and position: the framework's defaults.
    const std::string a1 = "tone3000-auth-" + std::to_string(dl::AUTH_POPUP_COUNTER.load());
    eval_json(w, "(window.open('" + https_url(kHosts.tone3000, "/oauth") + "'), 1)");
    ASSERT_TRUE(pump_until([&] { return app.get_window(a1).has_value(); }));
    EXPECT_FALSE(app.get_window(a1)->spec().inner_size);
    EXPECT_FALSE(app.get_window(a1)->spec().position);
  });
}

// The request itself is always refused: reading its size and position loads nothing (the
// local server never sees the address, whether a script or a link asked) and leaves no view
// behind.
TEST(ShellPopups, NewWindowRequestsLoadNothingAndLeaveNoView) {
  PageServer server({{"/", test_page("<a id='link' href='/refused-link' target='_blank'>link</a>")},
                     {"/refused-script", test_page()},
                     {"/refused-sized", test_page()},
                     {"/refused-link", test_page()}});
  ASSERT_TRUE(server.ok());
  run_app("com.tarvik.test.refused", [&](fw::App& app) {
    fw::Window w = open_main(app);
    eval_json(w,
              "(window.__opened = [window.open('/refused-script'), "
              "window.open('http://localhost:44631/refused-sized', '_blank', "
              "'width=300,height=200,left=5,top=6')], 1)");
    eval_json(w, "(document.getElementById('link').click(), 1)");
    EXPECT_TRUE(pump_until([] { return fw::live_new_window_views() == 0; })) << fw::live_new_window_views();
    // Enough for a load that had started to reach the server.
    pump_for(1500ms);
    EXPECT_EQ(fw::live_new_window_views(), 0u);
    for (const auto& target : server.targets()) EXPECT_FALSE(target.starts_with("/refused")) << target;
    EXPECT_EQ(eval_json(w, "window.__opened.map(function(o) { return o === null || o.closed; }).join()"),
              "\"true,true\"");
    EXPECT_EQ(app.windows().size(), 1u);
  });
}

// The page's drag region and its zoom: "start_dragging" moves the window with the pointer
// from the held press, "internal_toggle_maximize" maximises and restores it.
TEST(ShellPopups, PageDragRegionMovesAndZoomsTheWindow) {
  PageServer server(
      {{"/",
        test_page("<div id='drag' style='position:absolute;left:0;top:100px;width:400px;height:100px'></div>"
                  "<div id='zoom' style='position:absolute;left:0;top:300px;width:400px;height:100px'></div>"
                  "<script>"
                  "document.getElementById('drag').addEventListener('mousedown', function() { "
                  "call('plugin:window|start_dragging'); });"
                  "document.getElementById('zoom').addEventListener('dblclick', function() {"
                  " call('plugin:window|internal_toggle_maximize'); });"
                  "</script>")}});
  ASSERT_TRUE(server.ok());
  run_app("com.tarvik.test.windowplugin", [](fw::App& app) {
    fw::Window w = open_main(app);
    GtkWidget* view = GTK_WIDGET(w.webview());
    gtk_window_move(w.gtk_window(), 100, 100);
    pump_for(300ms);
    int vx = 0, vy = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &vx, &vy);
    int before_x = 0, before_y = 0;
    const auto origin = [&](int& x, int& y) {
      gdk_window_get_root_origin(gtk_widget_get_window(GTK_WIDGET(w.gtk_window())), &x, &y);
    };
    origin(before_x, before_y);
    // Held on the region until the page's command has been answered, then moved (xdotool
    // runs while the loop turns).
    shell("xdotool mousemove " + std::to_string(vx + 100) + " " + std::to_string(vy + 150) + " mousedown 1");
    EXPECT_TRUE(wait_log(w, "ok plugin:window|start_dragging null")) << page_log(w);
    shell("(xdotool mousemove_relative 100 50 sleep 0.3 mousemove_relative 100 50 sleep 0.3 mouseup 1) &");
    int after_x = 0, after_y = 0;
    EXPECT_TRUE(pump_until(
        [&] {
          origin(after_x, after_y);
          return after_x == before_x + 200 && after_y == before_y + 100;
        },
        5s))
        << after_x - before_x << " " << after_y - before_y;
    // Without a held press there is nothing to drag with.
    pump_for(500ms);
    eval_json(w, "(call('plugin:window|start_dragging'), 1)");
    EXPECT_TRUE(wait_log(w, "err plugin:window|start_dragging no pointer press to drag with")) << page_log(w);
    // A double click on the zoom region maximises, a second one restores.
    gdk_window_get_origin(gtk_widget_get_window(view), &vx, &vy);
    const std::string zoom = "xdotool mousemove " + std::to_string(vx + 100) + " " +
                             std::to_string(vy + 350) + " click --repeat 2 --delay 80 1";
    shell(zoom);
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(w.gtk_window()); }, 5s));
    EXPECT_TRUE(wait_log(w, "ok plugin:window|internal_toggle_maximize null")) << page_log(w);
    // Past the double-click time, so the next two clicks are a double click of their own.
    pump_for(1s);
    gdk_window_get_origin(gtk_widget_get_window(view), &vx, &vy);
    shell("xdotool mousemove " + std::to_string(vx + 100) + " " + std::to_string(vy + 350) +
          " click --repeat 2 --delay 80 1");
    EXPECT_TRUE(pump_until([&] { return !gtk_window_is_maximized(w.gtk_window()); }, 5s));
    EXPECT_TRUE(pump_until([&] {
      return count(page_log(w), "ok plugin:window|internal_toggle_maximize null") == 2;
    })) << page_log(w);
  });
}

// No https handler at all (empty XDG folders, in a process of its own since GIO reads
// them once): one line without the address, which carries a secret.
TEST(ShellPopups, BrowserFailureLineCarriesNoAddress) {
  ensure_display();
  const std::string root = std::string(std::getenv("TARVIK_GUI_TEST_ROOT")) + "/no-handler";
  std::filesystem::create_directories(root);
  const std::string err = root + "/stderr.txt";
  const std::string env = "XDG_DATA_HOME=" + root + " XDG_CONFIG_HOME=" + root + " XDG_DATA_DIRS=" + root +
                          " XDG_CONFIG_DIRS=" + root + " ";
  EXPECT_EQ(shell(env + std::string(TARVIK_BIN_DIR) + "/gui_probe " + root + "/log browser " +
                  "'https://other.example/cb#session=secret-fragment' 2>" + err),
            0);
  const std::string text = read_all(err);
  EXPECT_EQ(count(text, "\n"), 1) << text;
  EXPECT_TRUE(text.starts_with("tar.vik: failed to open external URL in browser: ")) << text;
  EXPECT_EQ(text.find("other.example"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(ShellPopups, DragStripFollowsTheWindowAndMovesIt) {
  PageServer server({{"/", test_page()}});
  ASSERT_TRUE(server.ok());
  run_app("com.tarvik.test.drag", [](fw::App& app) {
    fw::Window w = open_main(app);
    ASSERT_TRUE(dl::native_drag_reserve::install(w));
    ASSERT_TRUE(pump_until([&] { return dl::native_drag_reserve::find_strip(w) != nullptr; }));
    GtkWidget* strip = dl::native_drag_reserve::find_strip(w);
    GtkWidget* view = GTK_WIDGET(w.webview());
    GtkAllocation s, v;
    // The top min(H, 12) at full width, following resizes (content heights 900, then
    // after the drag 1000, 600 and 8).
    struct Size {
      int width, height, strip;
    };
    auto resize_and_check = [&](const Size& size) {
      if (size.width != 1440) gtk_window_resize(w.gtk_window(), size.width, size.height);
      EXPECT_TRUE(pump_until([&] {
        gtk_widget_get_allocation(strip, &s);
        gtk_widget_get_allocation(view, &v);
        return v.width == size.width && v.height == size.height && s.width == v.width && s.height == size.strip &&
               s.x == v.x && s.y == v.y;
      }, 3s)) << size.height << ": view " << v.width << "x" << v.height << " strip " << s.width << "x" << s.height
              << " at " << s.y;
    };
    resize_and_check({1440, 900, 12});
    gtk_window_move(w.gtk_window(), 100, 100);
    pump_for(300ms);
    int vx = 0, vy = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &vx, &vy);
    vx += v.x;
    vy += v.y;
    int before_x = 0, before_y = 0;
    gdk_window_get_root_origin(gtk_widget_get_window(GTK_WIDGET(w.gtk_window())), &before_x, &before_y);
    // A press in the page below the strip reaches the page.
    shell("xdotool mousemove " + std::to_string(vx + 100) + " " + std::to_string(vy + 20) + " click 1");
    EXPECT_TRUE(wait_log(w, "mousedown 100 20"));
    // Screenshots before and after the drag, kept beside the test's other files.
    const std::string shots = std::string(std::getenv("TARVIK_GUI_TEST_ROOT")) + "/drag-";
    EXPECT_EQ(shell("import -window root " + shots + "before.png"), 0);
    // A press on the strip drags the window (xdotool runs while the loop turns).
    shell("(xdotool mousemove " + std::to_string(vx + 100) + " " + std::to_string(vy + 5) +
          " mousedown 1 sleep 0.3 mousemove_relative 100 50 sleep 0.3 mousemove_relative 100 50 sleep 0.3 mouseup 1) &");
    int after_x = 0, after_y = 0;
    EXPECT_TRUE(pump_until([&] {
      gdk_window_get_root_origin(gtk_widget_get_window(GTK_WIDGET(w.gtk_window())), &after_x, &after_y);
      return after_x == before_x + 200 && after_y == before_y + 100;
    }, 3s)) << after_x - before_x << " " << after_y - before_y;
    EXPECT_EQ(count(page_log(w), "mousedown"), 1) << page_log(w);
    EXPECT_EQ(shell("import -window root " + shots + "after.png"), 0);
    resize_and_check({1600, 1000, 12});
    resize_and_check({1200, 600, 12});
    resize_and_check({1200, 8, 8});
  });
}

}  // namespace
