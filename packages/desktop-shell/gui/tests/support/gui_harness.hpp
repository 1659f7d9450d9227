// Display tests: a display server of their own (Xvfb, a session bus, openbox) when none is
// given, a test HTTP server on 44631 with the tests' pages, and helpers that pump the GTK
// loop while waiting for a page.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop_framework.hpp"

namespace gui_test {

namespace fw = tarvik_platform::desktop;

// Starts Xvfb, dbus and openbox once per process unless DISPLAY is set; then gtk_init.
void ensure_display();

// Serves `pages` (path -> HTML) on 127.0.0.1:44631 until destroyed; a path starting with
// "/slow" is answered after one second.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages);
  ~PageServer();
  bool ok() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the loop until `done` holds or the timeout passes; returns `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
void pump_for(std::chrono::milliseconds time);

// Evaluates a script in the window's page and returns its value as JSON text (none on a
// failure).
std::optional<std::string> eval_json(const fw::Window& window, const std::string& script);
// The page's log lines (window.__log) joined with "\n".
std::string page_log(const fw::Window& window);
// Waits until the page's log contains `text`.
bool wait_log(const fw::Window& window, const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs one app whose setup step is `body`; returns the status of `fw::run`.
int run_app(const std::string& id, const std::function<void(fw::App&)>& body,
            const std::function<void(fw::Builder&)>& configure = {});

// The test page's script: a log, native-command, probe and cancel listeners.
extern const char* const kLogScript;

// A screenshot pixel of the root window (ImageMagick's import).
std::optional<std::array<int, 3>> screen_pixel(int x, int y);
// Runs a command line (xdotool and friends); returns its exit status.
int shell(const std::string& command);

}  // namespace gui_test
