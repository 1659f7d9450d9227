/*
 * Prepares display tests and drives them inside the test process. ensure_display starts the
 * helpers and sets the environment before GTK opens the display, then run_app builds an app whose
 * setup step runs the test body. That body pumps the GTK main loop itself, and page state comes
 * back through eval_json, on which page_log, wait_log and loaded are built. PageServer answers on
 * its own thread and hands the test a locked list of targets. The helper pids and the https port
 * are process-wide, so ensure_display has to run before https_url is used.
 */
#include "support/gui_harness.hpp"

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>

#include "app_config.hpp"
#include "file_save.hpp"
#include "http_server.hpp"
#include "run.hpp"

extern char** environ;

namespace gui_test {

namespace {

// Filled by spawn in start order and emptied by nobody: stop_children reads it once, at process
// exit.
std::vector<pid_t> g_children;
int g_https_port = 0;

// Goes backwards so that helpers which depend on earlier ones, such as openbox on Xvfb, end first.
// Each is waited for before the next is signalled.
void stop_children() {
  for (auto it = g_children.rbegin(); it != g_children.rend(); ++it) {
    kill(*it, SIGTERM);
    waitpid(*it, nullptr, 0);
  }
}

// Helpers end with the test process (parent-death signal) and keep no pipe of ours open.
pid_t spawn(std::vector<std::string> args, int out_fd = -1) {
  // The pointers refer to the strings in `args`, which is taken by value so that they are writable
  // and live until the exec. The list is built before the fork and ends with a null pointer, as
  // execvp needs.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended between fork and prctl, no death signal would ever arrive. The changed
    // parent pid shows that case.
    if (getppid() != parent) _exit(1);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(null_fd, 2);
    execvp(argv[0], argv.data());
    // Reached only when the exec failed. _exit skips the atexit handlers, so the child does not
    // run stop_children on its siblings.
    _exit(127);
  }
  // A failed fork gives -1, which must stay out of the list: kill(-1, ...) would signal every
  // process the user may signal.
  if (pid > 0) g_children.push_back(pid);
  return pid;
}

// Blocks until a newline or the end of the pipe, so it also serves as the wait for a helper to
// become ready. A helper that exits without printing gives an empty string.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

void ensure_display() {
  static bool done = false;
  if (done) return;
  done = true;
  // Registered before the first spawn, so an exit part-way through the setup still stops the
  // helpers already running.
  std::atexit(stop_children);
  bool own_display = false;
  if (!std::getenv("DISPLAY")) {
    own_display = true;
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    // Xvfb picks a free display number itself and writes it to descriptor 1 once it accepts
    // connections, so reading that line covers both the number and the readiness.
    spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, fds[1]);
    // With our copy of the write end closed, read_line sees the end of the pipe if Xvfb dies. Left
    // open, it would block forever.
    close(fds[1]);
    const std::string number = read_line(fds[0]);
    close(fds[0]);
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    // A session bus without service activation (no accessibility bus or other helpers).
    char conf_tmpl[] = "/tmp/tarvik-gui-bus-XXXXXX";
    const int conf_fd = mkstemp(conf_tmpl);
    const std::string conf =
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    if (conf_fd < 0 || write(conf_fd, conf.data(), conf.size()) != static_cast<ssize_t>(conf.size())) std::abort();
    close(conf_fd);
    // --nofork keeps the daemon under the pid that spawn recorded. The printed address is read
    // from the pipe in the same way as the display number.
    spawn({"dbus-daemon", std::string("--config-file=") + conf_tmpl, "--nofork", "--print-address=1"}, fds[1]);
    close(fds[1]);
    setenv("DBUS_SESSION_BUS_ADDRESS", read_line(fds[0]).c_str(), 1);
    close(fds[0]);
  }
  setenv("NO_AT_BRIDGE", "1", 1);
  // A fake system browser: the default https handler of temporary XDG folders appends
  // its argument count and first argument to a file.
  char tmpl[] = "/tmp/tarvik-gui-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string apps = root + "/data/applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(root + "/config");
  const std::string script = root + "/browser.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> " << root << "/opened.txt\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::ofstream(apps + "/tarvik-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << script
      << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(root + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=tarvik-test-browser.desktop\n";
  // The popup hosts' https server with a test-made certificate the framework's test hook
  // trusts for those names.
  const std::string cert = root + "/cert.pem", key = root + "/key.pem";
  // Each popup host is listed as a subjectAltName because clients match the name there. The names
  // come from kHosts, so a changed host reaches the certificate without an edit here.
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + kHosts.solve +
      " -addext subjectAltName=DNS:" + kHosts.solve + ",DNS:" + kHosts.solve_staging + ",DNS:" + kHosts.tone3000 +
      " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) std::abort();
  setenv("TARVIK_FW_TEST_CERTIFICATE", cert.c_str(), 1);
  {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    spawn({"python3", TARVIK_SOURCE_DIR "/packages/desktop-shell/gui/tests/support/https_pages.py", cert, key}, fds[1]);
    close(fds[1]);
    // The script's first output line is its port, kept for https_url. The read also holds the
    // setup back until the script has printed it.
    g_https_port = std::atoi(read_line(fds[0]).c_str());
    close(fds[0]);
  }
  // These variables have to be set before gtk_init: GLib looks up the user folders once and keeps
  // the answer, so a later change could leave it with the real ones.
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  // A home of their own, with the caches elsewhere, so what pages do never reaches the
  // real home and a test can tell that nothing was written into this one.
  std::filesystem::create_directories(root + "/home");
  std::filesystem::create_directories(root + "/cache");
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  setenv("TARVIK_GUI_TEST_ROOT", root.c_str(), 1);
  // The window manager check below uses gdk_x11 calls, which need the X11 backend even in a
  // Wayland session.
  setenv("GDK_BACKEND", "x11", 1);
  gtk_init(nullptr, nullptr);
  // A window manager, for moves, iconify and maximise.
  if (own_display) {
    spawn({"openbox", "--sm-disable"});
    // GDK reports "unknown" until a window manager has announced itself on the screen. The
    // std::string operand makes this a comparison of text, not of pointers. After five seconds the
    // setup goes on regardless.
    pump_until([] { return gdk_x11_screen_get_window_manager_name(gdk_screen_get_default()) != std::string("unknown"); },
               std::chrono::seconds(5));
  }
}

std::string https_url(const std::string& host, const std::string& path_and_rest) {
  return "https://" + host + ":" + std::to_string(g_https_port) + path_and_rest;
}

// `pages` is filled before the thread starts and only read afterwards, so it needs no lock.
// `targets` is written by the thread and read by tests, so both sides take `mutex`.
struct PageServer::Impl {
  tarvik_platform::http::Server server;
  bool ok = false;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::map<std::string, std::string> pages;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
};

PageServer::PageServer(std::map<std::string, std::string> pages, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->pages = std::move(pages);
  auto server = tarvik_platform::http::Server::bind("127.0.0.1", port);
  // When the port cannot be bound, `ok` stays false and no thread exists, which is why the
  // destructor checks `ok` before joining.
  if (!server) return;
  impl_->server = std::move(*server);
  impl_->ok = true;
  // The thread holds the Impl pointer, not `this`. It stays valid because the destructor joins the
  // thread before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] {
    while (!impl->stop.load()) {
      // The 50 ms limit is how often the stop flag is looked at when no requests come in, and so
      // about how long the destructor waits on an idle server.
      auto request = impl->server.next_for(std::chrono::milliseconds(50));
      if (!request) continue;
      std::string path = request->target();
      {
        // The full target, query included, is recorded before any answer is sent. Tests therefore
        // see requests that end in a 404 or are still held back by "/slow".
        std::lock_guard lock(impl->mutex);
        impl->targets.push_back(path);
      }
      // Pages are looked up without query or fragment: "/a?x=1" finds "/a". Without either,
      // find_first_of gives npos and substr keeps the whole path.
      path = path.substr(0, path.find_first_of("?#"));
      const auto it = impl->pages.find(path);
      if (it == impl->pages.end()) {
        request->respond(tarvik_platform::http::Response::text(404, "not found"));
        continue;
      }
      // There is one serving thread, so other requests wait out this second too.
      if (path.starts_with("/slow")) std::this_thread::sleep_for(std::chrono::seconds(1));
      auto response = tarvik_platform::http::Response::text(200, it->second);
      const bool attachment = path.starts_with("/attachment");
      for (auto& h : response.headers) {
        // An attachment keeps the plain-text type that the text response came with; other pages
        // get their type replaced.
        if (h.name != "Content-Type" || attachment) continue;
        h.value = path.starts_with("/octet") ? "application/octet-stream" : "text/html; charset=utf-8";
      }
      if (attachment) {
        response.headers.push_back({"Content-Disposition", "attachment; filename=\"tarvik-attachment.txt\""});
      }
      request->respond(std::move(response));
    }
  });
}

PageServer::~PageServer() {
  if (!impl_->ok) return;
  // The order matters: the thread uses `server` until it has seen the flag and been joined, so the
  // server is stopped last.
  impl_->stop.store(true);
  impl_->thread.join();
  impl_->server.stop();
}

bool PageServer::ok() const { return impl_->ok; }

std::uint16_t PageServer::port() const { return impl_->server.port(); }
std::vector<std::string> PageServer::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

// `done` is tested before the clock, so a condition that already holds succeeds even with a zero
// timeout. A `done` that pumps the loop itself, as in wait_log and loaded, can run past the
// timeout by the length of one call.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration does not block, so the timeout is noticed even without events. The short sleep
    // keeps an idle loop from using a whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  // The extra second lets the condition end the wait, not the timeout.
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, time + std::chrono::seconds(1));
}

std::optional<std::string> eval_json(const fw::Window& window, const std::string& script) {
  struct Result {
    bool done = false;
    std::optional<std::string> value;
  } result;
  WebKitWebView* view = window.webview();
  if (!view) return std::nullopt;
  // The script must be a single expression, since it is put after `return`. "1+1" comes back as
  // the text 2, and "'a'" as "a" with its double quotes.
  const std::string wrapped = "JSON.stringify((function(){ return (" + script + "); })())";
  webkit_web_view_evaluate_javascript(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), res, &error);
        // A script that throws gives no value but an error, so `value` stays empty while `done`
        // still ends the wait.
        if (v) {
          // The first result's script context is kept for the life of the process (as the
          // framework keeps its first IPC message's), so the JavaScript VM behind results
          // is not torn down and made again between evaluations.
          static JSCContext* const kept_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(v)));
          (void)kept_context;
          if (jsc_value_is_string(v)) {
            gchar* s = jsc_value_to_string(v);
            r->value = s;
            g_free(s);
          } else {
            // JSON.stringify returns undefined, not a string, for values such as undefined or a
            // function. This text is not valid JSON, so callers that parse must avoid such
            // scripts.
            r->value = "undefined";
          }
          g_object_unref(v);
        }
        if (error) g_error_free(error);
        r->done = true;
      },
      &result);
  pump_until([&] { return result.done; }, std::chrono::seconds(10));
  return result.value;
}

std::string page_log(const fw::Window& window) {
  // The fallback to an empty array makes pages without the log script give an empty string instead
  // of an error. Parsing then turns the JSON text back into plain lines.
  const auto v = eval_json(window, "(window.__log || []).join('\\n')");
  if (!v) return {};
  return nlohmann::json::parse(*v).get<std::string>();
}

bool wait_log(const fw::Window& window, const std::string& text, std::chrono::milliseconds timeout) {
  // The whole log is searched on each try, so a line logged before the call counts as well.
  return pump_until([&] { return page_log(window).find(text) != std::string::npos; }, timeout);
}

// test_page puts this in the head, so `log` and `call` exist before scripts in the body run.
// `call` logs a rejection and swallows it: its promise then resolves with undefined.
const char* const kLogScript = R"(<script>
window.__log = [];
function log(s) { window.__log.push(String(s)); console.log('page: ' + s); }
window.addEventListener('tarvik:native-command', function(e) { log('native ' + JSON.stringify(e.detail)); });
window.__TARVIK_IPC_PROBE__ = function(a) { log('probe ' + a); };
window.__TARVIK_CAPTCHA_CANCEL__ = function(t) { log('cancel ' + t); };
document.addEventListener('mousedown', function(e) { log('mousedown ' + e.clientX + ' ' + e.clientY); });
function call(name, args) {
  return window.tarvikIpc.invoke(name, args).then(function(v) { log('ok ' + name + ' ' + JSON.stringify(v)); return v; },
                                                   function(e) { log('err ' + name + ' ' + e.message); });
}
</script>)";

int run_app(const std::string& id, const std::function<void(fw::App&)>& body,
            const std::function<void(fw::Builder&)>& configure) {
  // Has to come first: the journal folder below is made under TARVIK_GUI_TEST_ROOT, which
  // ensure_display sets.
  ensure_display();
  fw::Builder builder(id);
  auto broker = std::make_shared<tarvik_desktop_lib::file_save::FileSaveBroker>();
  const auto journal_dir = std::filesystem::path(std::getenv("TARVIK_GUI_TEST_ROOT")) / id;
  std::filesystem::create_directories(journal_dir);
  if (!broker->configure_journal(journal_dir)) return -2;
  builder.manage(broker)
      .permissions(tarvik_desktop_lib::shell_permission)
      .invoke_handler(tarvik_desktop_lib::route_shell_command)
      .plugin(fw::opener_plugin(tarvik_desktop_lib::app_config::opener_url_allowed))
      .plugin(fw::process_plugin())
      .plugin(fw::window_plugin())
      .setup([&](fw::App& app) -> std::expected<void, std::string> {
        // The whole test runs inside the setup step, so `body` must pump the loop itself while it
        // waits. The exit is requested as soon as it returns.
        body(app);
        app.exit();
        return {};
      });
  // Runs after the standard setup and before the build, so a test can still add to the builder.
  if (configure) configure(builder);
  char arg0[] = "gui-test";
  char* argv[] = {arg0, nullptr};
  auto app = builder.build(1, argv);
  if (!app) return -1;
  return fw::run(*app, {});
}

std::optional<std::array<int, 3>> screen_pixel(int x, int y) {
  const std::string cmd = "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                          " -depth 8 txt:- 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  // The pixel line looks like "0,0: (255,0,0) ...", after a header line. The searched text is 7
  // characters long, so at + 7 is the first digit and the result is {255, 0, 0}.
  const auto at = out.find("\n0,0: (");
  if (at == std::string::npos) return std::nullopt;
  std::array<int, 3> rgb{};
  if (std::sscanf(out.c_str() + at + 7, "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) != 3) return std::nullopt;
  return rgb;
}

const tarvik_desktop_lib::PopupHosts kHosts{"solve.localhost", "staging.solve.localhost", "tone.localhost"};
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";

std::string test_page(const std::string& body) {
  // Appended piece by piece: GCC 12 warns wrongly about a chain of temporaries here.
  std::string page = "<!doctype html><html><head>";
  page += kLogScript;
  page += "</head><body style='margin:0;background:#fff'>";
  page += body;
  page += "</body></html>";
  return page;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool loaded(const fw::Window& w, const std::string& url) {
  return pump_until([&] {
    // The result is JSON text, hence the quotes around the expected value. `url` must be spelled
    // as location.href gives it, for example with the "/" after a bare host.
    return eval_json(w, "location.href + ' ' + document.readyState") == "\"" + url + " complete\"";
  });
}

fw::Window open_main(fw::App& app, const std::string& path) {
  auto w = app.build_window(tarvik_desktop_lib::main_window_spec("http://localhost:44631" + path, kHosts));
  // EXPECT is used because ASSERT cannot leave a function that returns a value. A failed build
  // gives an empty window; a page that fails to load is recorded, but its window is still
  // returned.
  EXPECT_TRUE(w) << (w ? "" : w.error());
  if (!w) return {};
  EXPECT_TRUE(loaded(*w, "http://localhost:44631" + path));
  return *w;
}

// This is the wait status from std::system, so an exit code of 1 arrives as 256. Compare it with 0
// only.
int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace gui_test
