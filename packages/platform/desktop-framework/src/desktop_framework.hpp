// The desktop web-view application framework the shell runs on: a thin layer over GTK 3
// and WebKitGTK 4.1 offering what the shell calls: the application and its event loop,
// shared state, plugins, the setup hook and run events; web-view windows with init
// scripts, new-window and navigation handlers and destroyed listeners; the application
// menu; IPC from the main window's page with the permission check before any handler;
// a task runtime; message box, save dialog, URL opener; single instance and restart.
//
// Threads: everything that touches a window runs on the main thread (the GTK loop);
// `App::post`, `Window::eval`, `Window::close` and friends may be called from any thread
// and post to it.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "ipc_message.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkApplication GtkApplication;

namespace tarvik_platform::desktop {

struct AppCore;
struct WindowCore;
class App;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class Theme { Light, Dark };

// A page's request for a new window: the address, and the size and position when the
// request carries them (logical points).
struct NewWindowRequest {
  std::string url;
  std::optional<std::pair<double, double>> size;
  std::optional<std::pair<double, double>> position;
};

enum class Navigation { Allow, Block };

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  std::optional<Rgba> background;  // window and web view
  std::optional<std::pair<double, double>> inner_size;
  std::optional<double> min_width;
  std::optional<Theme> theme;
  std::optional<std::pair<double, double>> position;
  std::optional<std::string> init_script;  // top frame, document start, every load
  // Recorded only: GTK has no transparent overlay title bar with moved buttons.
  bool overlay_title_bar = false;
  bool title_hidden = false;
  std::optional<std::pair<double, double>> button_inset;
  // Only a window with IPC gets the message handler and the `window.tarvikIpc` script,
  // and the script only in the top-frame pages of one of `ipc_origins` ("scheme://host"
  // with an optional ":port", as `location.origin` gives it; none: no page).
  bool ipc = false;
  std::vector<std::string> ipc_origins;
  // Main thread. The request is always refused by the framework; the handler decides
  // what else happens.
  std::function<void(App&, const NewWindowRequest&)> on_new_window;
  // Main thread: every navigation of the window's top frame and its subframes.
  std::function<Navigation(const std::string& url)> on_navigation;
  // Every stored service-worker registration is removed before the first load, so no
  // worker registered in an earlier run (by whatever served the origin then) controls
  // the page; when that fails the page is not loaded and the reason goes to standard
  // error.
  bool clear_service_workers = false;
};

// A web-view window (a handle; copies name the same window). Any thread unless noted.
class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}
  const std::string& label() const;
  const WindowSpec& spec() const;
  // Posts the script for evaluation; not awaited. Fails when the window is gone.
  std::expected<void, std::string> eval(std::string script) const;
  // As `eval`, but the script runs only in a page of one of the window's IPC origins:
  // when it comes to run, the address the top frame committed last must be such a page
  // (else it is dropped), and the page's own `location.origin` is checked again before
  // the script's first statement (a load that committed meanwhile runs nothing).
  std::expected<void, std::string> eval_in_ipc_origin(std::string script) const;
  // The ordinary close request (as the user closing it).
  std::expected<void, std::string> close() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> set_focus() const;
  // Runs `fn` on the main thread with the window's web view (not when it is gone).
  std::expected<void, std::string> with_webview(std::function<void(WebKitWebView*)> fn) const;
  // Main thread: begins a move of the window by the pointer, from the button press held
  // on its web view (the window follows the pointer until the button is released); fails
  // when no press is held.
  std::expected<void, std::string> start_dragging() const;
  // Main thread: maximises the window, or restores it when it is maximised.
  std::expected<void, std::string> toggle_maximize() const;
  // Main thread: the destroyed listeners run in registration order.
  void on_destroyed(std::function<void()> fn) const;
  // Main thread: the toolkit objects (null once destroyed).
  GtkWindow* gtk_window() const;
  WebKitWebView* webview() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<WindowCore> core_;
};

// One IPC invocation, after the permission check. The reply may be sent from any thread,
// once; a call dropped unanswered answers the framework's refusal.
class IpcCall {
 public:
  IpcCall() = default;
  IpcCall(IpcMessage message, std::string window_label, std::string page_url, std::shared_ptr<struct ReplyCore> reply);
  IpcCall(IpcCall&&) noexcept = default;
  IpcCall& operator=(IpcCall&&) noexcept = default;
  ~IpcCall();
  const std::string& command() const { return message_.command; }
  const nlohmann::ordered_json& args() const { return message_.args; }
  std::string args_text() const { return desktop::args_text(message_); }
  const std::string& window_label() const { return window_label_; }
  const std::string& page_url() const { return page_url_; }
  // The promise resolves with this JSON value.
  void resolve(const nlohmann::ordered_json& value);
  // The promise rejects with an Error of this text.
  void reject(std::string_view text);

 private:
  IpcMessage message_;
  std::string window_label_;
  std::string page_url_;
  std::shared_ptr<struct ReplyCore> reply_;
};

// The permission check every invocation passes before any handler: command key, window
// label, and the address the sending document committed with (not the view's current
// address, which may already be a loading navigation's). A key the capability does
// not hold is answered with the unknown-command refusal, a key it holds but does not grant
// here with the not-allowed refusal.
enum class Permission { Granted, Denied, Unknown };
using PermissionCheck = std::function<Permission(std::string_view command, std::string_view window_label,
                                                 std::string_view page_url)>;
// The application's own commands: true when taken (the call is then the handler's);
// false gives the page the framework's unknown-command refusal.
using CommandHandler = std::function<bool(App&, IpcCall&)>;

// A plugin answers "plugin:<name>|<command>" invocations and may hook the set-up.
struct Plugin {
  std::string name;
  // Main thread: true when the command is the plugin's (it then answers the call).
  std::function<bool(App&, std::string_view command, IpcCall&)> invoke;
  // Main thread, before the application's setup hook.
  std::function<void(App&)> setup;
};

struct MenuEvent {
  std::string id;
};

enum class RunEventKind { Ready, ExitRequested, Exit, WindowDestroyed, Menu };
struct RunEvent {
  RunEventKind kind;
  std::string window_label;  // WindowDestroyed
  std::string menu_id;       // Menu
};
using RunCallback = std::function<void(App&, const RunEvent&)>;

// The application menu: submenus of items, separators and the toolkit's standard items.
enum class StandardAction { HideApplication, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, FullScreen };
struct MenuItemSpec {
  enum class Kind { Item, Separator, Standard };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  std::string accelerator;  // GTK form ("<Primary>s"), empty for none
  StandardAction standard{};
};
struct SubmenuSpec {
  std::string text;
  std::vector<MenuItemSpec> items;
};

// The application (a handle). Any thread unless noted.
class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  // Main thread: builds and shows a window; its label must be new.
  std::expected<Window, std::string> build_window(WindowSpec spec);
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Runs `fn` on the main thread later.
  std::expected<void, std::string> post(std::function<void(App&)> fn) const;
  // Runs `fn` on the task runtime.
  void spawn_task(std::function<void()> fn) const;
  // Main thread: installs the menu; menu items raise Menu run events and the handler.
  std::expected<void, std::string> set_menu(const std::vector<SubmenuSpec>& menu);
  void on_menu_event(std::function<void(App&, const MenuEvent&)> handler);
  // Ends the loop (exit requested, then exit); `restart` re-executes the program from the
  // path it was started from (`executable_path`) after the exit callback ran.
  void exit() const;
  void restart() const;
  // Shared state registered with the builder; null when absent.
  template <class T>
  std::shared_ptr<T> state() const {
    auto any = state_any(typeid(T));
    return any ? std::static_pointer_cast<T>(any) : nullptr;
  }
  // Main thread: a modal error box with one OK button.
  void message_box(std::string_view title, std::string_view text) const;
  // Any thread but the main one: the save dialog with the name preset and nothing else
  // (no title, no owner window, no filters, no folder; asks before replacing an existing
  // file); none when cancelled.
  std::optional<std::filesystem::path> save_dialog(std::string_view suggested_name) const;
  // Any thread: opens the address with the system's default handler (no shell).
  std::expected<void, std::string> open_url(std::string_view url) const;
  // The application data directory (XDG_DATA_HOME if absolute, else HOME/.local/share,
  // then the identifier), or the error when neither is set.
  std::expected<std::filesystem::path, std::string> data_dir() const;
  // The folder the running executable was started from (read at start, so a self-update
  // that swapped the folder leaves it naming the new build's folder).
  std::expected<std::filesystem::path, std::string> resource_dir() const;
  const std::string& identifier() const;
  // Main thread: the toolkit application (its menu bar and actions).
  GtkApplication* gtk_application() const;
  explicit operator bool() const { return core_ != nullptr; }
  AppCore& core() const { return *core_; }

 private:
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// Builds and runs the application.
class Builder {
 public:
  explicit Builder(std::string identifier);
  // One shared state per type; a second of the same type is a fatal error at build().
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& permissions(PermissionCheck check);
  Builder& plugin(Plugin plugin);
  // Main thread, once when the loop is ready: a failure ends the program (status 1 and
  // the text on standard error).
  Builder& setup(std::function<std::expected<void, std::string>(App&)> setup);
  // Called in the primary instance with a second launch's arguments and directory.
  Builder& single_instance(std::function<void(App&, std::vector<std::string> argv, std::string cwd)> callback);
  // The application, or the error. The caller's arguments are kept for a restart.
  std::expected<App, std::string> build(int argc, char** argv);

 private:
  Builder& manage_any(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<AppCore> core_;
  std::string error_;
};

// Runs the loop until the last window closes or exit is asked; returns the exit status.
// A second instance hands its arguments to the first and returns 0 at once.
int run(App app, RunCallback callback);

// The URL opener: "open_url" with {"url": text}, opened only when `scope` allows it.
Plugin opener_plugin(std::function<bool(std::string_view)> scope);
// Process control: "restart" (after the exit path) and "exit".
Plugin process_plugin();
// The invoking window: "start_dragging" (a move by the pointer from the press that is
// held) and "internal_toggle_maximize".
Plugin window_plugin();

#ifdef TARVIK_DESKTOP_TEST_HOOKS
// Test hook: the views made to read new-window requests that still exist.
std::size_t live_new_window_views();
// Test hook: the downloads refused so far: response decisions ignored because they would
// download, and downloads cancelled (counted once their cancellation has ended them).
std::size_t refused_downloads();
#endif

// The data directory rule, given the two variables' values (tests).
std::expected<std::filesystem::path, std::string> data_dir_from(const char* xdg_data_home, const char* home,
                                                                 std::string_view identifier);

}  // namespace tarvik_platform::desktop
