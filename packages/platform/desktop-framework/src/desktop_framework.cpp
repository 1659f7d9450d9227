#include "desktop_framework.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "diag.hpp"
#include "executable_path.hpp"

namespace tarvik_platform::desktop {

// The task runtime: detached workers sharing one queue (held by the application core,
// so outside the file's anonymous namespace).
struct TaskQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
};

namespace {

// A new key from the system's random source; empty (no key: every message refused) when
// the source fails.
std::string random_key() { return ipc_key(fill_from_system).value_or(std::string()); }

// The length of a posted JavaScript string in UTF-16 units, read in the script engine
// without copying the string out of it.
double js_string_length(JSCValue* value) {
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* length_of = jsc_context_evaluate(context, "(function (s) { return s.length; })", -1);
  JSCValue* length = jsc_value_function_call(length_of, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
  g_object_unref(length);
  g_object_unref(length_of);
  return units < 0 ? std::numeric_limits<double>::infinity() : units;
}

// The page-side IPC entry point. A window with IPC injects it into the top frame of the
// pages of its `ipc_origins` and nowhere else; a window without IPC injects, into every
// page, an entry point that always refuses. The key is not part of the script: every
// committed load gets a fresh one from the framework after the commit (through
// `window.__tarvikIpcAdopt`, or `window.__tarvikIpcKey` when that arrives first); calls
// made before it arrives wait for it.
std::string bootstrap_script(const std::vector<std::string>* ipc_origins) {
  std::string s = "(function(){\n";
  if (ipc_origins) {
    // WebKit's allow list cannot name a port, so the script checks the whole origin itself
    // before anything else runs in the page.
    s += "  if (" + nlohmann::json(*ipc_origins).dump() + ".indexOf(window.location.origin) < 0) return;\n";
  }
  s += "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
       "  var h = handlers && handlers.tarvikIpc;\n";
  s += ipc_origins ? "" : "  h = null;\n";
  s += "  var key = null, waiting = [];\n"
       "  var adopt = function(k){ key = String(k); var w = waiting; waiting = []; w.forEach(function(f){ f(); }); };\n"
       "  var refuse = function(){ return Promise.reject(new Error(\"" + std::string(kNotAllowed) +
       "\")); };\n"
       "  var send = function(head, body){\n"
       "    return h.postMessage(head + body + ',\"key\":' + JSON.stringify(key) + '}')\n"
       "      .then(function(r){ return JSON.parse(r); });\n"
       "  };\n"
       "  var invoke = function(command, args){\n"
       "    if (!h) return refuse();\n"
       "    var head, body;\n"
       "    try {\n"
       "      head = '{\"cmd\":' + JSON.stringify(String(command)) + ',\"args\":';\n"
       "      body = args === undefined ? undefined : JSON.stringify(args);\n"
       "      if (body === undefined) body = 'null';\n"
       "    } catch (e) { return Promise.reject(e); }\n"
       "    if (key !== null) return send(head, body);\n"
       "    return new Promise(function(resolve){ waiting.push(function(){ resolve(send(head, body)); }); });\n"
       "  };\n"
       "  if (h) {\n"
       "    Object.defineProperty(window, '__tarvikIpcAdopt', {value: adopt, configurable: false});\n"
       "    if (typeof window.__tarvikIpcKey === 'string') { adopt(window.__tarvikIpcKey); delete window.__tarvikIpcKey; }\n"
       "  }\n"
       "  Object.defineProperty(window, 'tarvikIpc', {value: Object.freeze({invoke: invoke}), configurable: false});\n"
       "})();\n";
  return s;
}

// WebKit's user-script pattern for an origin ("scheme://host[:port]"): "scheme://host/*".
std::string allow_pattern(const std::string& origin) {
  const auto host = origin.find("://");
  std::string pattern = origin;
  if (host != std::string::npos) {
    const auto port = origin.find(':', host + 3);
    if (port != std::string::npos) pattern = origin.substr(0, port);
  }
  return pattern + "/*";
}

// Hands a committed load's key to its document: to the bootstrap when it runs already,
// else left where the bootstrap looks when it starts.
std::string key_delivery_script(const std::string& key) {
  return "(function(k){ var a = window.__tarvikIpcAdopt; if (typeof a === 'function') a(k); "
         "else window.__tarvikIpcKey = k; })(\"" + key + "\");";
}

void worker_loop(std::shared_ptr<TaskQueue> q) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(q->mutex);
      q->ready.wait(lock, [&] { return !q->tasks.empty(); });
      task = std::move(q->tasks.front());
      q->tasks.pop_front();
    }
    // One task's failure ends that task only; the worker goes on with the next.
    try {
      task();
    } catch (const std::exception& e) {
      tarvik_common::diag::write_line_limited(tarvik_common::diag::kShell, "task failed",
                                              std::string("task failed: ") + e.what());
    } catch (...) {
      tarvik_common::diag::write_line_limited(tarvik_common::diag::kShell, "task failed", "task failed");
    }
  }
}

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

void post_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

#ifdef TARVIK_DESKTOP_TEST_HOOKS
// Test hook: the save dialog's answers come from the file this setting names, one line
// per dialog: "<delay in ms> cancel" or "<delay in ms> <absolute path>".
std::optional<std::optional<std::filesystem::path>> scripted_dialog_answer() {
  const char* file = std::getenv("TARVIK_FW_DIALOG_ANSWERS");
  if (!file || !*file) return std::nullopt;
  static std::atomic<std::size_t> next{0};
  const std::size_t index = next.fetch_add(1);
  std::ifstream in(file);
  std::string line;
  for (std::size_t i = 0; std::getline(in, line); ++i) {
    if (i != index) continue;
    std::istringstream fields(line);
    long delay_ms = 0;
    std::string answer;
    fields >> delay_ms;
    std::getline(fields >> std::ws, answer);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (answer == "cancel") return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>{answer};
  }
  return std::optional<std::filesystem::path>{};
}
#endif

}  // namespace

struct ReplyCore {
  std::mutex mutex;
  WebKitScriptMessageReply* reply = nullptr;  // owned reference; main thread uses it
  JSCContext* context = nullptr;
  bool answered = false;

  ~ReplyCore() {
    // Released on the main thread by whoever answered; an unanswered reply refuses here.
  }

  // Any thread: answers once, on the main thread.
  void answer(std::optional<std::string> json, std::string error) {
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
    }
    WebKitScriptMessageReply* r = std::exchange(reply, nullptr);
    JSCContext* c = std::exchange(context, nullptr);
    post_main([r, c, json = std::move(json), error = std::move(error)] {
      if (json) {
        JSCValue* v = jsc_value_new_string(c, json->c_str());
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(r, error.c_str());
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

struct WindowCore {
  WindowSpec spec;
  std::weak_ptr<AppCore> app;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  WebKitWebView* view = nullptr;
  // Main thread. The key of the load committed last and the address it committed with:
  // only that document holds the key, so a message bearing it comes from that document,
  // and the permission check judges that address (the view's current address can already
  // be that of a navigation still loading, while the old document runs on).
  std::string ipc_key;
  std::string ipc_page;
  std::vector<std::function<void()>> destroyed_listeners;
  std::atomic<bool> destroyed{false};
  struct Press {
    guint button;
    double x_root, y_root;
    guint32 time;
  };
  std::optional<Press> last_press;  // main thread
};

struct AppCore {
  std::string identifier;
  GtkApplication* gtk = nullptr;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler handler;
  PermissionCheck permissions;
  std::vector<Plugin> plugins;
  std::function<std::expected<void, std::string>(App&)> setup;
  std::function<void(App&, std::vector<std::string>, std::string)> second_instance;
  std::function<void(App&, const MenuEvent&)> menu_handler;
  RunCallback run_callback;
  std::vector<std::string> argv;
  mutable std::mutex windows_mutex;
  std::vector<std::shared_ptr<WindowCore>> windows;
  std::shared_ptr<TaskQueue> tasks = std::make_shared<TaskQueue>();
  std::atomic<bool> restart{false};
  std::atomic<bool> loop_running{false};
  bool started = false;
  bool exit_requested = false;  // main thread: the ExitRequested event went out
  int status = 0;
  std::weak_ptr<AppCore> self;

  App handle() { return App(self.lock()); }
  void emit(const RunEvent& e) {
    if (run_callback) {
      App a = handle();
      run_callback(a, e);
    }
  }
};

// ---- IpcCall ----

IpcCall::IpcCall(IpcMessage message, std::string window_label, std::string page_url, std::shared_ptr<ReplyCore> reply)
    : message_(std::move(message)),
      window_label_(std::move(window_label)),
      page_url_(std::move(page_url)),
      reply_(std::move(reply)) {}

IpcCall::~IpcCall() {
  if (reply_) reply_->answer(std::nullopt, std::string(kUnknownCommand));
}

void IpcCall::resolve(const nlohmann::ordered_json& value) {
  if (!reply_) return;
  reply_->answer(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), {});
  reply_.reset();
}

void IpcCall::reject(std::string_view text) {
  if (!reply_) return;
  reply_->answer(std::nullopt, std::string(text));
  reply_.reset();
}

// ---- Window ----

namespace {
const std::string kGone = "the window is gone";

std::expected<void, std::string> post_to_window(const std::shared_ptr<WindowCore>& core,
                                                std::function<void(WindowCore&)> fn) {
  if (!core || core->destroyed.load()) return std::unexpected(kGone);
  auto app = core->app.lock();
  if (!app || !app->loop_running.load()) return std::unexpected(std::string("the event loop is not running"));
  post_main([core, fn = std::move(fn)] {
    if (!core->destroyed.load()) fn(*core);
  });
  return {};
}
}  // namespace

const std::string& Window::label() const { return core_->spec.label; }
const WindowSpec& Window::spec() const { return core_->spec; }

std::expected<void, std::string> Window::eval(std::string script) const {
  return post_to_window(core_, [script = std::move(script)](WindowCore& w) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

namespace {

// Main thread: true when the address the top frame committed last is a page of one of
// the window's IPC origins.
bool committed_in_ipc_origin(const WindowCore& w) {
  for (const auto& origin : w.spec.ipc_origins) {
    if (w.ipc_page.starts_with(origin + "/")) return true;
  }
  return false;
}

// The script behind a check of the page's own origin (`location` and its `origin` cannot
// be redefined by a page, and a strict comparison cannot be hooked).
std::string origin_guarded(const std::vector<std::string>& origins, const std::string& script) {
  std::string test;
  for (const auto& origin : origins) {
    if (!test.empty()) test += " || ";
    test += "location.origin === " + nlohmann::json(origin).dump();
  }
  return "if (" + test + ") {\n" + script + "\n}";
}

}  // namespace

std::expected<void, std::string> Window::eval_in_ipc_origin(std::string script) const {
  return post_to_window(core_, [script = std::move(script)](WindowCore& w) {
    if (w.spec.ipc_origins.empty() || !committed_in_ipc_origin(w)) return;
    const std::string guarded = origin_guarded(w.spec.ipc_origins, script);
    webkit_web_view_evaluate_javascript(w.view, guarded.c_str(), static_cast<gssize>(guarded.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

std::expected<void, std::string> Window::close() const {
  return post_to_window(core_, [](WindowCore& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

std::expected<void, std::string> Window::unminimize() const {
  return post_to_window(core_, [](WindowCore& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

std::expected<void, std::string> Window::show() const {
  return post_to_window(core_, [](WindowCore& w) { gtk_widget_show(w.window); });
}

std::expected<void, std::string> Window::set_focus() const {
  return post_to_window(core_, [](WindowCore& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

std::expected<void, std::string> Window::with_webview(std::function<void(WebKitWebView*)> fn) const {
  return post_to_window(core_, [fn = std::move(fn)](WindowCore& w) { fn(w.view); });
}

std::expected<void, std::string> Window::start_dragging() const {
  if (!core_ || core_->destroyed.load()) return std::unexpected(kGone);
  // One move per press: the window manager takes the release that ends it.
  const auto press = std::exchange(core_->last_press, std::nullopt);
  if (!press) return std::unexpected(std::string("no pointer press to drag with"));
  gtk_window_begin_move_drag(GTK_WINDOW(core_->window), static_cast<gint>(press->button),
                             static_cast<gint>(press->x_root), static_cast<gint>(press->y_root), press->time);
  return {};
}

std::expected<void, std::string> Window::toggle_maximize() const {
  if (!core_ || core_->destroyed.load()) return std::unexpected(kGone);
  GtkWindow* window = GTK_WINDOW(core_->window);
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
  return {};
}

void Window::on_destroyed(std::function<void()> fn) const { core_->destroyed_listeners.push_back(std::move(fn)); }

GtkWindow* Window::gtk_window() const {
  return core_->destroyed.load() ? nullptr : GTK_WINDOW(core_->window);
}

WebKitWebView* Window::webview() const { return core_->destroyed.load() ? nullptr : core_->view; }

// ---- signal handlers ----

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* wc = static_cast<WindowCore*>(data);
  auto app = wc->app.lock();
  auto rc = std::make_shared<ReplyCore>();
  rc->reply = webkit_script_message_reply_ref(reply);
  rc->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The first message's script context is kept for the life of the process, so its
  // JavaScript VM is made once rather than torn down after every reply (the process ends
  // without destroying it).
  static JSCContext* const kept_context = JSC_CONTEXT(g_object_ref(rc->context));
  (void)kept_context;
  if (!app || !jsc_value_is_string(value)) {
    rc->answer(std::nullopt, std::string(kInvalidMessage));
    return TRUE;
  }
  // Refused before its bytes are copied out of the script engine.
  if (ipc_text_too_large(js_string_length(value))) {
    rc->answer(std::nullopt, std::string(kMessageTooLarge));
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  auto message = decode_ipc_message(raw ? std::string_view(raw) : std::string_view());
  g_free(raw);
  if (!message) {
    rc->answer(std::nullopt, message.error());
    return TRUE;
  }
  // The key names the sender: the top frame's document of the load committed last, the
  // only one it was handed to (other frames and earlier documents never see it). The
  // permission is decided on the address that document committed with.
  const bool sender_known = same_key(message->key, wc->ipc_key);
  const std::string page = wc->ipc_page;
  const Permission permission =
      app->permissions ? app->permissions(message->command, wc->spec.label, page) : Permission::Denied;
  if (!sender_known || permission == Permission::Denied) {
    rc->answer(std::nullopt, std::string(kNotAllowed));
    return TRUE;
  }
  if (permission == Permission::Unknown) {
    rc->answer(std::nullopt, std::string(kUnknownCommand));
    return TRUE;
  }
  App a = app->handle();
  const std::string command = message->command;
  IpcCall call(std::move(*message), wc->spec.label, page, rc);
  if (command.starts_with("plugin:")) {
    const auto bar = command.find('|');
    if (bar != std::string::npos) {
      const std::string name = command.substr(7, bar - 7);
      const std::string sub = command.substr(bar + 1);
      for (auto& p : app->plugins) {
        if (p.name == name && p.invoke && p.invoke(a, sub, call)) return TRUE;
      }
    }
    call.reject(kUnknownCommand);
    return TRUE;
  }
  if (!app->handler || !app->handler(a, call)) call.reject(kUnknownCommand);
  return TRUE;
}

// Every committed load of the top frame gets its own key, handed only to the document
// that committed, and only when it is a page of the window's IPC origins; the previous key
// stops working at once.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* wc = static_cast<WindowCore*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  wc->ipc_page = uri ? uri : "";
  wc->ipc_key = random_key();
  // Without a random source the page is handed an empty key, which every message it
  // posts is refused with.
  if (!wc->spec.ipc || !committed_in_ipc_origin(*wc)) return;
  const std::string script = key_delivery_script(wc->ipc_key);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

#ifdef TARVIK_DESKTOP_TEST_HOOKS
std::atomic<std::size_t> g_refused_downloads{0};
#endif

void count_refused_download() {
#ifdef TARVIK_DESKTOP_TEST_HOOKS
  g_refused_downloads.fetch_add(1);
#endif
}

// True when a Content-Disposition value's type is "attachment" (ASCII case ignored): in
// each of the values a header list may join with ",", the text before any ";".
bool is_attachment(std::string_view disposition) {
  while (!disposition.empty()) {
    const auto comma = disposition.find(',');
    std::string_view part = disposition.substr(0, comma);
    part = part.substr(0, part.find(';'));
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() == 10 && g_ascii_strncasecmp(part.data(), "attachment", 10) == 0) return true;
    if (comma == std::string_view::npos) break;
    disposition.remove_prefix(comma + 1);
  }
  return false;
}

// True when WebKit's default answer to a response would download it: an attachment, or a
// type the view cannot show.
bool would_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (!headers) return false;
  const char* disposition = soup_message_headers_get_list(headers, "Content-Disposition");
  return disposition && is_attachment(disposition);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* wc = static_cast<WindowCore*>(data);
  // Pages reach files only through the shell's save broker: no response is downloaded.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (!would_download(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
    count_refused_download();
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !wc->spec.on_navigation) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (wc->spec.on_navigation(uri ? uri : "") == Navigation::Block) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

#ifdef TARVIK_DESKTOP_TEST_HOOKS
std::atomic<std::size_t> g_live_new_window_views{0};
#endif

// A page's request for a new window is always refused. Its size and position reach the
// framework only through a related view, which WebKit fills from the request's features
// as it takes the view: so one is made, kept from loading anything (its every policy
// decision is ignored), read and destroyed on the next turn of the loop, whether or not it
// would ever have become ready to show.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* wc = static_cast<WindowCore*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::weak_ptr<WindowCore> opener_weak;
  if (auto app = wc->app.lock()) {
    std::lock_guard lock(app->windows_mutex);
    for (auto& w : app->windows) {
      if (w.get() == wc) opener_weak = w;
    }
  }
  GtkWidget* related = webkit_web_view_new_with_related_view(view);
  g_object_ref_sink(related);
  g_signal_connect(related, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType,
                                  gpointer) -> gboolean {
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
#ifdef TARVIK_DESKTOP_TEST_HOOKS
  g_live_new_window_views.fetch_add(1);
  g_object_weak_ref(
      G_OBJECT(related), +[](gpointer, GObject*) { g_live_new_window_views.fetch_sub(1); }, nullptr);
#endif
  post_main([opener_weak, url = std::string(uri ? uri : ""), related] {
    NewWindowRequest request{url, std::nullopt, std::nullopt};
    GdkRectangle geometry{0, 0, 0, 0};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(WEBKIT_WEB_VIEW(related)),
                                          &geometry);
    gtk_widget_destroy(related);
    g_object_unref(related);
    auto opener = opener_weak.lock();
    if (!opener || opener->destroyed.load()) return;
    // WebKit fills what the request leaves out with the opener's own size at (0, 0): such
    // values count as not requested.
    const int opener_width = gtk_widget_get_allocated_width(GTK_WIDGET(opener->view));
    const int opener_height = gtk_widget_get_allocated_height(GTK_WIDGET(opener->view));
    if (geometry.width > 0 && geometry.height > 0 &&
        (geometry.width != opener_width || geometry.height != opener_height)) {
      request.size = {geometry.width, geometry.height};
    }
    if (geometry.x != 0 || geometry.y != 0) request.position = {geometry.x, geometry.y};
    auto app = opener->app.lock();
    if (!app || !opener->spec.on_new_window) return;
    App a = app->handle();
    opener->spec.on_new_window(a, request);
  });
  return related;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* wc = static_cast<WindowCore*>(data);
  if (wc->destroyed.exchange(true)) return;
  auto app = wc->app.lock();
  std::shared_ptr<WindowCore> keep;
  bool last = false;
  if (app) {
    std::lock_guard lock(app->windows_mutex);
    for (auto it = app->windows.begin(); it != app->windows.end(); ++it) {
      if (it->get() == wc) {
        keep = *it;
        app->windows.erase(it);
        break;
      }
    }
    last = app->windows.empty();
  }
  for (auto& fn : wc->destroyed_listeners) fn();
  if (app) {
    app->emit({RunEventKind::WindowDestroyed, wc->spec.label, {}});
    if (last && !std::exchange(app->exit_requested, true)) app->emit({RunEventKind::ExitRequested, {}, {}});
  }
  // `keep` holds the core until the listeners ran; the toolkit objects are gone.
}

#ifdef TARVIK_DESKTOP_TEST_HOOKS
// Test hook: the certificate of a local https test server (a PEM file named by
// TARVIK_FW_TEST_CERTIFICATE) is trusted for each DNS name it carries, once per process.
void trust_test_certificate() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* file = std::getenv("TARVIK_FW_TEST_CERTIFICATE");
    if (!file || !*file) return;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(file, nullptr);
    if (!cert) return;
    GPtrArray* names = nullptr;
    g_object_get(cert, "dns-names", &names, nullptr);
    for (guint i = 0; names && i < names->len; ++i) {
      auto* name = static_cast<GBytes*>(g_ptr_array_index(names, i));
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(name, &size));
      const std::string host(data, size);
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), cert, host.c_str());
    }
    if (names) g_ptr_array_unref(names);
    g_object_unref(cert);
  });
}
#endif

// A download that starts anyway (a link with a "download" attribute, a blob saved by a
// script) is cancelled at once; should it still ask for a destination, it gets none.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  g_signal_connect(download, "failed",
                   G_CALLBACK(+[](WebKitDownload*, GError*, gpointer) { count_refused_download(); }),
                   nullptr);
  webkit_download_cancel(download);
}

// Every window's view belongs to the default context: its downloads are refused, once per
// process.
void refuse_downloads() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_signal_connect(webkit_web_context_get_default(), "download-started", G_CALLBACK(on_download_started),
                     nullptr);
  });
}

void apply_settings(WebKitWebView* view) {
  refuse_downloads();
  WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifdef TARVIK_DESKTOP_TEST_HOOKS
  trust_test_certificate();
  // Test hooks: the page console on standard output and window-open without a gesture.
  g_object_set(settings, "enable-write-console-messages-to-stdout", TRUE, "javascript-can-open-windows-automatically",
               TRUE, nullptr);
#else
  (void)settings;
#endif
}

// The dark appearance of one window: the dark variant of the screen's theme on the window
// and every widget inside it, just above the theme the settings load (the application's
// and the user's style still win). The screen's own settings stay as they are, so other
// windows keep their appearance. (A style provider on a widget reaches that widget only.)
void add_provider_to_tree(GtkWidget* widget, gpointer provider) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_SETTINGS + 1);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), add_provider_to_tree, provider);
}

void use_dark_variant(GtkWidget* window) {
  gchar* theme = nullptr;
  g_object_get(gtk_widget_get_settings(window), "gtk-theme-name", &theme, nullptr);
  // Owned by the toolkit; "Adwaita" is built in.
  GtkCssProvider* dark = gtk_css_provider_get_named(theme ? theme : "Adwaita", "dark");
  g_free(theme);
  add_provider_to_tree(window, dark);
}

// The button press held on a window's web view: what a page's request to drag the window
// starts from (none once the button is released).
gboolean on_view_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* wc = static_cast<WindowCore*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    wc->last_press = WindowCore::Press{event->button, event->x_root, event->y_root, event->time};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    wc->last_press.reset();
  }
  return FALSE;
}

const char* editing_command(StandardAction a) {
  switch (a) {
    case StandardAction::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case StandardAction::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case StandardAction::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case StandardAction::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case StandardAction::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case StandardAction::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

// Removes every stored service-worker registration, then loads the window's address (not
// when the window is gone by then). A failure leaves the page unloaded.
void load_after_clearing_service_workers(const std::shared_ptr<WindowCore>& wc) {
  WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(wc->view);
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, 0, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::weak_ptr<WindowCore>> weak(static_cast<std::weak_ptr<WindowCore>*>(data));
        GError* error = nullptr;
        const bool cleared = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                                      result, &error) != FALSE;
        const std::string reason = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        const auto w = weak->lock();
        if (!w || w->destroyed.load()) return;
        if (!cleared) {
          std::fprintf(stderr, "cannot clear stored service workers, %s not loaded: %s\n",
                       w->spec.url.c_str(), reason.c_str());
          return;
        }
        webkit_web_view_load_uri(w->view, w->spec.url.c_str());
      },
      new std::weak_ptr<WindowCore>(wc));
}

}  // namespace

// ---- App ----

std::expected<Window, std::string> App::build_window(WindowSpec spec) {
  auto& app = *core_;
  {
    std::lock_guard lock(app.windows_mutex);
    for (auto& w : app.windows) {
      if (w->spec.label == spec.label) return std::unexpected("a window labelled " + spec.label + " already exists");
    }
  }
  auto wc = std::make_shared<WindowCore>();
  wc->spec = std::move(spec);
  wc->app = core_;
  const WindowSpec& s = wc->spec;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source, const char* const* allow_list) {
    WebKitUserScript* us = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  };
  if (!s.ipc) {
    add_script(bootstrap_script(nullptr), nullptr);
  } else if (!s.ipc_origins.empty()) {
    // WebKit's allow list ("scheme://host/*", ports ignored) keeps the entry point out of
    // every other host's pages; an empty list would match every page, so no origin means
    // no page.
    std::vector<std::string> patterns;
    for (const auto& origin : s.ipc_origins) patterns.push_back(allow_pattern(origin));
    std::vector<const char*> allow;
    for (const auto& pattern : patterns) allow.push_back(pattern.c_str());
    allow.push_back(nullptr);
    add_script(bootstrap_script(&s.ipc_origins), allow.data());
  }
  if (s.init_script) add_script(*s.init_script, nullptr);
  if (s.ipc) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tarvikIpc", nullptr)) {
      g_object_unref(ucm);
      return std::unexpected(std::string("cannot register the IPC handler"));
    }
    g_signal_connect(ucm, "script-message-with-reply-received::tarvikIpc", G_CALLBACK(on_script_message), wc.get());
  }
  wc->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  apply_settings(wc->view);
  wc->window = gtk_application_window_new(app.gtk);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(wc->window), s.ipc);
  gtk_window_set_title(GTK_WINDOW(wc->window), s.title.c_str());
  wc->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(wc->overlay), GTK_WIDGET(wc->view));
  gtk_container_add(GTK_CONTAINER(wc->window), wc->overlay);
  if (s.background) {
    const GdkRGBA rgba{s.background->r / 255.0, s.background->g / 255.0, s.background->b / 255.0,
                       s.background->a / 255.0};
    webkit_web_view_set_background_color(wc->view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string text = "window { background-color: rgba(" + std::to_string(s.background->r) + "," +
                             std::to_string(s.background->g) + "," + std::to_string(s.background->b) + "," +
                             std::to_string(s.background->a / 255.0) + "); }";
    gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(wc->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (s.inner_size) {
    gtk_window_set_default_size(GTK_WINDOW(wc->window), static_cast<int>(s.inner_size->first),
                                static_cast<int>(s.inner_size->second));
  }
  if (s.min_width) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(*s.min_width);
    hints.min_height = 1;
    gtk_window_set_geometry_hints(GTK_WINDOW(wc->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (s.position) {
    gtk_window_move(GTK_WINDOW(wc->window), static_cast<int>(s.position->first),
                    static_cast<int>(s.position->second));
  }
  g_signal_connect(wc->view, "load-changed", G_CALLBACK(on_load_changed), wc.get());
  if (s.theme == Theme::Dark) use_dark_variant(wc->window);
  g_signal_connect(wc->view, "button-press-event", G_CALLBACK(on_view_button), wc.get());
  g_signal_connect(wc->view, "button-release-event", G_CALLBACK(on_view_button), wc.get());
  g_signal_connect(wc->view, "decide-policy", G_CALLBACK(on_decide_policy), wc.get());
  g_signal_connect(wc->view, "create", G_CALLBACK(on_create), wc.get());
  g_signal_connect(wc->window, "destroy", G_CALLBACK(on_window_destroy), wc.get());
  {
    std::lock_guard lock(app.windows_mutex);
    app.windows.push_back(wc);
  }
  gtk_widget_show_all(wc->window);
  if (!s.url.empty()) {
    if (s.clear_service_workers) {
      load_after_clearing_service_workers(wc);
    } else {
      webkit_web_view_load_uri(wc->view, s.url.c_str());
    }
  }
  return Window(wc);
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  for (auto& w : core_->windows) {
    if (w->spec.label == label) return Window(w);
  }
  return std::nullopt;
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->windows_mutex);
  std::vector<Window> out;
  for (auto& w : core_->windows) out.emplace_back(w);
  return out;
}

std::expected<void, std::string> App::post(std::function<void(App&)> fn) const {
  if (!core_->loop_running.load()) return std::unexpected(std::string("the event loop is not running"));
  std::weak_ptr<AppCore> weak = core_;
  post_main([weak, fn = std::move(fn)] {
    if (auto c = weak.lock()) {
      App a(c);
      fn(a);
    }
  });
  return {};
}

void App::spawn_task(std::function<void()> fn) const {
  auto q = core_->tasks;
  std::lock_guard lock(q->mutex);
  q->tasks.push_back(std::move(fn));
  q->ready.notify_one();
}

namespace {

GtkWindow* active_window(AppCore& app) { return gtk_application_get_active_window(app.gtk); }

WebKitWebView* active_view(AppCore& app) {
  GtkWindow* w = active_window(app);
  std::lock_guard lock(app.windows_mutex);
  for (auto& wc : app.windows) {
    if (GTK_WINDOW(wc->window) == w) return wc->view;
  }
  return nullptr;
}

struct ActionData {
  std::weak_ptr<AppCore> app;
  StandardAction standard;
};

void run_standard(AppCore& app, StandardAction a) {
  switch (a) {
    case StandardAction::Quit: App(app.self.lock()).exit(); return;
    case StandardAction::HideApplication: {
      // Hides the application the only way X11 offers: every window iconified.
      std::vector<GtkWidget*> ws;
      {
        std::lock_guard lock(app.windows_mutex);
        for (auto& wc : app.windows) ws.push_back(wc->window);
      }
      for (auto* w : ws) gtk_window_iconify(GTK_WINDOW(w));
      return;
    }
    case StandardAction::Minimize:
      if (GtkWindow* w = active_window(app)) gtk_window_iconify(w);
      return;
    case StandardAction::FullScreen:
      if (GtkWindow* w = active_window(app)) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) {
          gtk_window_unfullscreen(w);
        } else {
          gtk_window_fullscreen(w);
        }
      }
      return;
    default:
      if (WebKitWebView* v = active_view(app)) webkit_web_view_execute_editing_command(v, editing_command(a));
      return;
  }
}

const char* standard_name(StandardAction a) {
  switch (a) {
    case StandardAction::HideApplication: return "hide";
    case StandardAction::Quit: return "quit";
    case StandardAction::Undo: return "undo";
    case StandardAction::Redo: return "redo";
    case StandardAction::Cut: return "cut";
    case StandardAction::Copy: return "copy";
    case StandardAction::Paste: return "paste";
    case StandardAction::SelectAll: return "select-all";
    case StandardAction::Minimize: return "minimize";
    case StandardAction::FullScreen: return "fullscreen";
  }
  return "";
}

struct StandardInfo {
  const char* label;
  const char* accel;
};

StandardInfo standard_info(StandardAction a) {
  switch (a) {
    case StandardAction::HideApplication: return {"_Hide", "<Primary>h"};
    case StandardAction::Quit: return {"_Quit", "<Primary>q"};
    case StandardAction::Undo: return {"_Undo", "<Primary>z"};
    case StandardAction::Redo: return {"_Redo", "<Primary><Shift>z"};
    case StandardAction::Cut: return {"Cu_t", "<Primary>x"};
    case StandardAction::Copy: return {"_Copy", "<Primary>c"};
    case StandardAction::Paste: return {"_Paste", "<Primary>v"};
    case StandardAction::SelectAll: return {"Select _All", "<Primary>a"};
    case StandardAction::Minimize: return {"_Minimize", "<Primary>m"};
    case StandardAction::FullScreen: return {"_Full Screen", "F11"};
  }
  return {"", ""};
}

}  // namespace

std::expected<void, std::string> App::set_menu(const std::vector<SubmenuSpec>& menu) {
  auto& app = *core_;
  GActionMap* map = G_ACTION_MAP(app.gtk);
  if (!g_action_map_lookup_action(map, "native-command")) {
    GSimpleAction* act = g_simple_action_new("native-command", G_VARIANT_TYPE_STRING);
    g_signal_connect_data(
        act, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
          auto* weak = static_cast<std::weak_ptr<AppCore>*>(data);
          auto c = weak->lock();
          if (!c) return;
          MenuEvent event{g_variant_get_string(parameter, nullptr)};
          App a(c);
          if (c->menu_handler) c->menu_handler(a, event);
          c->emit({RunEventKind::Menu, {}, event.id});
        }),
        new std::weak_ptr<AppCore>(core_),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<AppCore>*>(data); }, GConnectFlags{});
    g_action_map_add_action(map, G_ACTION(act));
    g_object_unref(act);
  }
  GMenu* bar = g_menu_new();
  for (const auto& sub : menu) {
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    auto flush = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& item : sub.items) {
      switch (item.kind) {
        case MenuItemSpec::Kind::Separator: flush(); break;
        case MenuItemSpec::Kind::Item: {
          GMenuItem* mi = g_menu_item_new(item.text.c_str(), nullptr);
          g_menu_item_set_action_and_target_value(mi, "app.native-command", g_variant_new_string(item.id.c_str()));
          g_menu_item_set_attribute(mi, "tarvik-id", "s", item.id.c_str());
          g_menu_append_item(section, mi);
          g_object_unref(mi);
          if (!item.accelerator.empty()) {
            const std::string detailed = "app.native-command('" + item.id + "')";
            const char* accels[] = {item.accelerator.c_str(), nullptr};
            gtk_application_set_accels_for_action(app.gtk, detailed.c_str(), accels);
          }
          break;
        }
        case MenuItemSpec::Kind::Standard: {
          const std::string name = std::string("std-") + standard_name(item.standard);
          if (!g_action_map_lookup_action(map, name.c_str())) {
            GSimpleAction* act = g_simple_action_new(name.c_str(), nullptr);
            g_signal_connect_data(
                act, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                  auto* d = static_cast<ActionData*>(data);
                  if (auto c = d->app.lock()) run_standard(*c, d->standard);
                }),
                new ActionData{core_, item.standard},
                [](gpointer data, GClosure*) { delete static_cast<ActionData*>(data); }, GConnectFlags{});
            g_action_map_add_action(map, G_ACTION(act));
            g_object_unref(act);
          }
          const auto info = standard_info(item.standard);
          const std::string detailed = "app." + name;
          GMenuItem* mi = g_menu_item_new(info.label, detailed.c_str());
          g_menu_append_item(section, mi);
          g_object_unref(mi);
          // Edit shortcuts stay with the web view, which handles them itself.
          if (!editing_command(item.standard)) {
            const char* accels[] = {info.accel, nullptr};
            gtk_application_set_accels_for_action(app.gtk, detailed.c_str(), accels);
          }
          break;
        }
      }
    }
    flush();
    g_object_unref(section);
    g_menu_append_submenu(bar, sub.text.c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
  }
  gtk_application_set_menubar(app.gtk, G_MENU_MODEL(bar));
  g_object_unref(bar);
  return {};
}

void App::on_menu_event(std::function<void(App&, const MenuEvent&)> handler) { core_->menu_handler = std::move(handler); }

void App::exit() const {
  std::weak_ptr<AppCore> weak = core_;
  post_main([weak] {
    auto c = weak.lock();
    if (!c) return;
    if (!std::exchange(c->exit_requested, true)) c->emit({RunEventKind::ExitRequested, {}, {}});
    std::vector<GtkWidget*> ws;
    {
      std::lock_guard lock(c->windows_mutex);
      for (auto& wc : c->windows) ws.push_back(wc->window);
    }
    for (auto* w : ws) gtk_widget_destroy(w);
    g_application_quit(G_APPLICATION(c->gtk));
  });
}

void App::restart() const {
  core_->restart.store(true);
  exit();
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  const auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

void App::message_box(std::string_view title, std::string_view text) const {
#ifdef TARVIK_DESKTOP_TEST_HOOKS
  // Test hook: the box is recorded in the file this setting names (the title, a line
  // feed, the text) and counts as dismissed at once.
  if (const char* file = std::getenv("TARVIK_FW_MESSAGE_BOX_LOG"); file && *file) {
    std::ofstream(file, std::ios::binary | std::ios::app) << title << '\n' << text;
    return;
  }
#endif
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::optional<std::filesystem::path> App::save_dialog(std::string_view suggested_name) const {
#ifdef TARVIK_DESKTOP_TEST_HOOKS
  if (auto scripted = scripted_dialog_answer()) return *scripted;
#endif
  auto promise = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto future = promise->get_future();
  if (!core_->loop_running.load()) return std::nullopt;
  post_main([promise, name = std::string(suggested_name)] {
    // No title and no owner window: only the name is preset.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_current_name(fc, name.c_str());
    // Ask before replacing an existing file; declining is a cancel.
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    auto* holder = new std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>(promise);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>*>(data);
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (file) chosen = std::filesystem::path(file);
                         g_free(file);
                       }
                       (*p)->set_value(std::move(chosen));
                       delete p;
                       g_object_unref(d);
                     }),
                     holder);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return future.get();
}

std::expected<void, std::string> App::open_url(std::string_view url) const {
  const std::string text(url);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  // The error text never carries the address (it may hold sign-in secrets).
  for (std::size_t at; !text.empty() && (at = message.find(text)) != std::string::npos;) {
    message.replace(at, text.size(), "<address>");
  }
  return std::unexpected(message);
}

std::expected<std::filesystem::path, std::string> data_dir_from(const char* xdg_data_home, const char* home,
                                                                 std::string_view identifier) {
  if (xdg_data_home && *xdg_data_home == '/') return std::filesystem::path(xdg_data_home) / identifier;
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / identifier;
  return std::unexpected(std::string("unknown path"));
}

std::expected<std::filesystem::path, std::string> App::data_dir() const {
  return data_dir_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), core_->identifier);
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
  const auto& exe = executable_path();
  if (!exe) return std::unexpected(std::string("the program's path is unknown"));
  return exe->parent_path();
}

const std::string& App::identifier() const { return core_->identifier; }

GtkApplication* App::gtk_application() const { return core_->gtk; }

#ifdef TARVIK_DESKTOP_TEST_HOOKS
std::size_t live_new_window_views() { return g_live_new_window_views.load(); }
std::size_t refused_downloads() { return g_refused_downloads.load(); }
#endif

// ---- stock plugins ----

Plugin opener_plugin(std::function<bool(std::string_view)> scope) {
  Plugin p;
  p.name = "opener";
  p.invoke = [scope = std::move(scope)](App& app, std::string_view command, IpcCall& call) {
    if (command != "open_url") return false;
    const auto& args = call.args();
    const auto url = args.is_object() ? args.find("url") : args.end();
    if (!args.is_object() || url == args.end() || !url->is_string()) {
      call.reject("invalid arguments: url must be a string");
      return true;
    }
    const std::string text = url->get<std::string>();
    if (!scope || !scope(text)) {
      call.reject("not allowed to open url");
      return true;
    }
    auto opened = app.open_url(text);
    if (opened) {
      call.resolve(nullptr);
    } else {
      call.reject(opened.error());
    }
    return true;
  };
  return p;
}

Plugin window_plugin() {
  Plugin p;
  p.name = "window";
  p.invoke = [](App& app, std::string_view command, IpcCall& call) {
    if (command != "start_dragging" && command != "internal_toggle_maximize") return false;
    const auto window = app.get_window(call.window_label());
    if (!window) {
      call.reject(kGone);
      return true;
    }
    const auto done = command == "start_dragging" ? window->start_dragging() : window->toggle_maximize();
    if (done) {
      call.resolve(nullptr);
    } else {
      call.reject(done.error());
    }
    return true;
  };
  return p;
}

Plugin process_plugin() {
  Plugin p;
  p.name = "process";
  p.invoke = [](App& app, std::string_view command, IpcCall& call) {
    if (command == "restart") {
      call.resolve(nullptr);
      app.restart();
      return true;
    }
    if (command == "exit") {
      call.resolve(nullptr);
      app.exit();
      return true;
    }
    return false;
  };
  return p;
}

// ---- Builder and run ----

Builder::Builder(std::string identifier) : core_(std::make_shared<AppCore>()) {
  core_->identifier = std::move(identifier);
  core_->self = core_;
}

Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> state) {
  if (!core_->states.emplace(type, std::move(state)).second) {
    error_ = std::string("state for type ") + type.name() + " is already managed";
  }
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}

Builder& Builder::permissions(PermissionCheck check) {
  core_->permissions = std::move(check);
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>(App&)> setup) {
  core_->setup = std::move(setup);
  return *this;
}

Builder& Builder::single_instance(std::function<void(App&, std::vector<std::string>, std::string)> callback) {
  core_->second_instance = std::move(callback);
  return *this;
}

std::expected<App, std::string> Builder::build(int argc, char** argv) {
  if (!error_.empty()) return std::unexpected(error_);
  for (int i = 0; i < argc; ++i) core_->argv.emplace_back(argv[i]);
  if (!g_application_id_is_valid(core_->identifier.c_str())) {
    return std::unexpected("invalid application identifier " + core_->identifier);
  }
  core_->gtk = gtk_application_new(core_->identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // The task workers are part of start-up: without them the process ends with 101.
  for (int i = 0; i < 4; ++i) {
    try {
      std::thread(worker_loop, core_->tasks).detach();
    } catch (const std::system_error&) {
      tarvik_common::diag::write_line(tarvik_common::diag::kShell, "failed to spawn thread");
      std::_Exit(101);
    }
  }
  return App(core_);
}

namespace {

int on_command_line(GApplication* gapp, GApplicationCommandLine* cmd, gpointer data) {
  auto* c = static_cast<AppCore*>(data);
  App a = c->handle();
  if (g_application_command_line_get_is_remote(cmd)) {
    // A second launch: its arguments and working directory go to the running instance.
    int argc = 0;
    gchar** args = g_application_command_line_get_arguments(cmd, &argc);
    std::vector<std::string> v(args, args + argc);
    g_strfreev(args);
    const gchar* cwd = g_application_command_line_get_cwd(cmd);
    if (c->second_instance) c->second_instance(a, std::move(v), cwd ? cwd : "");
    return 0;
  }
  if (c->started) return 0;
  c->started = true;
  c->loop_running.store(true);
  // The loop holds while the setup step runs, so a setup that opens no window yet does
  // not end it.
  g_application_hold(gapp);
  for (auto& p : c->plugins) {
    if (p.setup) p.setup(a);
  }
  if (c->setup) {
    auto done = c->setup(a);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      c->status = 1;
      g_application_release(gapp);
      g_application_quit(gapp);
      return 1;
    }
  }
  c->emit({RunEventKind::Ready, {}, {}});
  g_application_release(gapp);
  return 0;
}

}  // namespace

int run(App app, RunCallback callback) {
  AppCore& c = app.core();
  c.run_callback = std::move(callback);
  g_signal_connect(c.gtk, "command-line", G_CALLBACK(on_command_line), &c);
  std::vector<char*> args;
  for (auto& s : c.argv) args.push_back(s.data());
  args.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(c.gtk), static_cast<int>(c.argv.size()), args.data());
  if (!c.started) return status;  // a second instance, or registration failed
  c.loop_running.store(false);
  c.emit({RunEventKind::Exit, {}, {}});
  if (c.restart.load()) {
    // The path read at start, not /proc/self/exe: after a self-update that names the old,
    // deleted program, while the path names the new build.
    const auto& program = executable_path();
    if (!program) {
      std::fprintf(stderr, "cannot restart: the program's path is unknown\n");
      return 1;
    }
    std::vector<char*> again;
    for (auto& s : c.argv) again.push_back(s.data());
    again.push_back(nullptr);
    ::execv(program->c_str(), again.data());
    std::fprintf(stderr, "cannot restart: %s\n", g_strerror(errno));
    return 1;
  }
  return status != 0 ? status : c.status;
}

}  // namespace tarvik_platform::desktop
