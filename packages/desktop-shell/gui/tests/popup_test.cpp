// Popups, the browser hand-off and the drag strip under a real display server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "native_drag_reserve.hpp"
#include "run.hpp"
#include "support/gui_harness.hpp"

namespace {

using namespace gui_test;
namespace dl = tarvik_desktop_lib;
using namespace std::chrono_literals;

const dl::PopupHosts kHosts{"solve.test", "staging.solve.test", "tone.test"};
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";

std::string page() {
  return std::string("<!doctype html><html><head>") + kLogScript +
         "</head><body style='margin:0;background:#fff;height:2000px'><p>page</p></body></html>";
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool loaded(const fw::Window& w, const std::string& url) {
  return pump_until([&] {
    return eval_json(w, "location.href + ' ' + document.readyState") == "\"" + url + " complete\"";
  });
}

std::string opened_file() { return std::string(std::getenv("TARVIK_GUI_TEST_ROOT")) + "/opened.txt"; }

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShellPopups, CaptchaAndSignInPopupsAndBrowserHandOff) {
  PageServer server({{"/", page()}, {"/tone3000-callback", page()}});
  ASSERT_TRUE(server.ok());
  run_app("com.tarvik.test.popups", [](fw::App& app) {
    auto built = app.build_window(dl::main_window_spec("http://localhost:44631/", kHosts));
    ASSERT_TRUE(built);
    fw::Window w = *built;
    ASSERT_TRUE(loaded(w, "http://localhost:44631/"));
    const auto first = dl::SOLVE_POPUP_COUNTER.load();
    const std::string l0 = "captcha-solve-" + std::to_string(first);
    const std::string l1 = "captcha-solve-" + std::to_string(first + 1);
    eval_json(w, "(window.__opened = window.open('https://solve.test/captcha-solve.html#session=" + kToken + "'), 1)");
    ASSERT_TRUE(pump_until([&] { return app.get_window(l0).has_value(); }));
    auto p0 = *app.get_window(l0);
    EXPECT_EQ(p0.spec().title, "Verify you're human");
    int width = 0, height = 0;
    gtk_window_get_size(p0.gtk_window(), &width, &height);
    EXPECT_EQ(width, 340);
    EXPECT_EQ(height, 540);
    // A second open closes the first, which reports its token as cancelled after the probe.
    eval_json(w, "(window.open('https://solve.test/captcha-solve.html#session=" + kToken + "'), 1)");
    ASSERT_TRUE(pump_until([&] { return app.get_window(l1).has_value() && !app.get_window(l0); }));
    ASSERT_TRUE(wait_log(w, "cancel " + kToken));
    const auto log = page_log(w);
    EXPECT_LT(log.find("probe popup-close"), log.find("cancel " + kToken)) << log;
    // Its close path on a solve host: solved, closed, only the probe.
    auto p1 = *app.get_window(l1);
    webkit_web_view_load_uri(p1.webview(), "https://solve.test/captcha-solve-close");
    ASSERT_TRUE(pump_until([&] { return !app.get_window(l1); }));
    pump_for(300ms);
    EXPECT_EQ(count(page_log(w), "probe popup-close"), 2) << page_log(w);
    EXPECT_EQ(count(page_log(w), "cancel "), 1) << page_log(w);
    // Other https sites go to the system browser, with one argument; others do nothing.
    eval_json(w, "(window.open('https://other.example/captcha-solve.html#x'), window.open('mailto:a@b'), "
                 "window.open('about:blank'), window.open('http://localhost:44631/captcha-solve.html'), 1)");
    EXPECT_TRUE(pump_until([&] {
      return read_all(opened_file()).find("1 https://other.example/captcha-solve.html#x\n") != std::string::npos;
    }));
    pump_for(300ms);
    EXPECT_EQ(app.windows().size(), 1u);
    // The sign-in popup at the requested size and place.
    const std::string a0 = "tone3000-auth-" + std::to_string(dl::AUTH_POPUP_COUNTER.load());
    eval_json(w, "(window.open('https://tone.test/oauth', '_blank', 'width=500,height=600,left=40,top=60'), 1)");
    ASSERT_TRUE(pump_until([&] { return app.get_window(a0).has_value(); }));
    auto auth = *app.get_window(a0);
    EXPECT_EQ(auth.spec().title, "Connect TONE3000");
    EXPECT_EQ(auth.spec().inner_size, (std::pair<double, double>{500, 600}));
    EXPECT_EQ(auth.spec().position, (std::pair<double, double>{40, 60}));
    // Its page on the shell's origin can invoke nothing.
    webkit_web_view_load_uri(auth.webview(), "http://localhost:44631/tone3000-callback?code=1");
    ASSERT_TRUE(loaded(auth, "http://localhost:44631/tone3000-callback?code=1"));
    eval_json(auth, "(call('begin_file_save', {filename: 'a', byteLength: 1}), 1)");
    EXPECT_TRUE(wait_log(auth, "err begin_file_save command not allowed"));
    // "/" on the shell's origin is blocked; "/tone3000-close" closes it.
    webkit_web_view_load_uri(auth.webview(), "http://localhost:44631/");
    pump_for(300ms);
    EXPECT_EQ(eval_json(auth, "location.pathname"), "\"/tone3000-callback\"");
    webkit_web_view_load_uri(auth.webview(), "http://localhost:44631/tone3000-close");
    ASSERT_TRUE(pump_until([&] { return !app.get_window(a0); }));
    EXPECT_TRUE(pump_until([&] { return count(page_log(w), "probe popup-close") == 3; }));
    // Without size and position: the framework's defaults.
    const std::string a1 = "tone3000-auth-" + std::to_string(dl::AUTH_POPUP_COUNTER.load());
    eval_json(w, "(window.open('https://tone.test/oauth'), 1)");
    ASSERT_TRUE(pump_until([&] { return app.get_window(a1).has_value(); }));
    EXPECT_FALSE(app.get_window(a1)->spec().inner_size);
    EXPECT_FALSE(app.get_window(a1)->spec().position);
  });
}

TEST(ShellPopups, DragStripFollowsTheWindowAndMovesIt) {
  PageServer server({{"/", page()}});
  ASSERT_TRUE(server.ok());
  run_app("com.tarvik.test.drag", [](fw::App& app) {
    auto built = app.build_window(dl::main_window_spec("http://localhost:44631/", kHosts));
    ASSERT_TRUE(built);
    fw::Window w = *built;
    ASSERT_TRUE(loaded(w, "http://localhost:44631/"));
    ASSERT_TRUE(dl::native_drag_reserve::install(w));
    ASSERT_TRUE(pump_until([&] { return dl::native_drag_reserve::find_strip(w) != nullptr; }));
    GtkWidget* strip = dl::native_drag_reserve::find_strip(w);
    GtkWidget* view = GTK_WIDGET(w.webview());
    GtkAllocation s, v;
    ASSERT_TRUE(pump_until([&] {
      gtk_widget_get_allocation(strip, &s);
      gtk_widget_get_allocation(view, &v);
      return s.height == 12 && s.width == v.width && s.y == v.y;
    }, 3s));
    gtk_window_resize(w.gtk_window(), 1600, 1000);
    EXPECT_TRUE(pump_until([&] {
      gtk_widget_get_allocation(strip, &s);
      gtk_widget_get_allocation(view, &v);
      return v.width == 1600 && s.width == 1600 && s.height == 12 && s.y == v.y;
    }, 3s));
    gtk_window_resize(w.gtk_window(), 1200, 600);
    EXPECT_TRUE(pump_until([&] {
      gtk_widget_get_allocation(strip, &s);
      return s.width == 1200;
    }, 3s));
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
    // A press on the strip drags the window (xdotool runs while the loop turns).
    shell("(xdotool mousemove " + std::to_string(vx + 100) + " " + std::to_string(vy + 5) +
          " mousedown 1 sleep 0.3 mousemove_relative 100 50 sleep 0.3 mousemove_relative 100 50 sleep 0.3 mouseup 1) &");
    int after_x = 0, after_y = 0;
    EXPECT_TRUE(pump_until([&] {
      gdk_window_get_root_origin(gtk_widget_get_window(GTK_WIDGET(w.gtk_window())), &after_x, &after_y);
      return after_x == before_x + 200 && after_y == before_y + 100;
    }, 3s)) << after_x - before_x << " " << after_y - before_y;
    EXPECT_EQ(count(page_log(w), "mousedown"), 1) << page_log(w);

  });
}

}  // namespace
