// Display tests: a display server of their own (Xvfb, a session bus, openbox) when none is
// given, a test HTTP server on 44631 with the tests' pages, and helpers that pump the GTK
// loop while waiting for a page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_framework.hpp"
#include "popup_rules.hpp"

namespace gui_test {

namespace fw = tarvik_platform::desktop;

// Starts Xvfb, dbus and openbox once per process unless DISPLAY is set; then gtk_init.
// Also, once per process: a temporary HOME (caches outside it), temporary XDG folders
// whose default https handler records its
// arguments (TARVIK_GUI_TEST_ROOT/opened.txt), and a local https server for the popup
// hosts whose certificate the framework trusts (test hook).
void ensure_display();

// An address on the local https server ("https://<host>:<port>" + `path_and_rest`); every
// path answers a page titled "https <path>".
std::string https_url(const std::string& host, const std::string& path_and_rest);

// Serves `pages` (path -> HTML) on 127.0.0.1:44631 (or `port`, 0: one the system picks)
// until destroyed; a path starting with "/slow" is answered after one second, one starting
// with "/attachment" as a plain-text attachment, one starting with "/octet" as
// "application/octet-stream".
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages, std::uint16_t port = 44631);
  ~PageServer();
  bool ok() const;
  std::uint16_t port() const;
  // The targets of every request received so far, in order.
  std::vector<std::string> targets() const;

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

// The popup hosts of the tests (local names: GLib resolves "*.localhost" to the loopback
// address) and a well-formed solve token.
extern const tarvik_desktop_lib::PopupHosts kHosts;
extern const std::string kToken;

// A test page: the log script and `body` on a white background without margins.
std::string test_page(const std::string& body = "<p id='t'>copy me</p>");
// Occurrences of `what` in `text`.
int count(const std::string& text, const std::string& what);
// A whole file's text (empty when unreadable).
std::string read_all(const std::string& path);
// Waits until the window's page is `url` and completely loaded.
bool loaded(const fw::Window& w, const std::string& url);
// Main thread: builds the shell's main window on `path` of the test server and waits for
// its page.
fw::Window open_main(fw::App& app, const std::string& path = "/");

// A screenshot pixel of the root window (ImageMagick's import).
std::optional<std::array<int, 3>> screen_pixel(int x, int y);
// Runs a command line (xdotool and friends); returns its exit status.
int shell(const std::string& command);

}  // namespace gui_test
