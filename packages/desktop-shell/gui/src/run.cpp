/*
 * Connects the shell's own rules to the desktop framework: the main window's settings, the
 * application menu, the one command handled here and the permission answer. A menu choice travels
 * from handle_menu_event to dispatch_native_command, which runs a script in the main page. A
 * page's command goes the other way, through route_shell_command to a task that answers the call
 * later. Decisions come from functions elsewhere, and the code here translates their types and
 * results.
 */
#include "run.hpp"

#include <optional>

#include "app_config.hpp"
#include "diag.hpp"
#include "file_save.hpp"
#include "native_commands.hpp"
#include "shell.hpp"

namespace tarvik_desktop_lib {

namespace {

// The switch names its cases without a default, so a compiler can warn when a new StandardItem is
// left out. The return after it serves only values outside the enumeration.
fw::StandardAction to_framework(StandardItem item) {
  switch (item) {
    case StandardItem::HideApplication: return fw::StandardAction::HideApplication;
    case StandardItem::Quit: return fw::StandardAction::Quit;
    case StandardItem::Undo: return fw::StandardAction::Undo;
    case StandardItem::Redo: return fw::StandardAction::Redo;
    case StandardItem::Cut: return fw::StandardAction::Cut;
    case StandardItem::Copy: return fw::StandardAction::Copy;
    case StandardItem::Paste: return fw::StandardAction::Paste;
    case StandardItem::SelectAll: return fw::StandardAction::SelectAll;
    case StandardItem::Minimize: return fw::StandardAction::Minimize;
    case StandardItem::FullScreen: return fw::StandardAction::FullScreen;
  }
  return fw::StandardAction::Quit;
}

}  // namespace

// Only describes the window; building it is up to the caller. `address` and `hosts` are taken by
// value and moved into the spec.
fw::WindowSpec main_window_spec(std::string address, PopupHosts hosts) {
  fw::WindowSpec spec;
  spec.label = std::string(app_config::kMainWindow);
  spec.url = std::move(address);
  spec.title = "tar.vik";
  spec.background = fw::Rgba{13, 19, 33, 255};
  spec.inner_size = {1440.0, 900.0};
  spec.min_width = 1120.0;
  spec.init_script = "window.__TARVIK_SHELL__ = { version: '0.2.0' };";
  spec.overlay_title_bar = true;
  spec.title_hidden = true;
  spec.button_inset = {16.0, 31.0};
  spec.ipc = true;
  // The IPC entry point exists only in the shell's own pages.
  spec.ipc_origins = {std::string(kShellOrigin)};
  // A worker left from an earlier run (registered by whatever served the origin then)
  // never controls the page; the bundle registers its own again on load.
  spec.clear_service_workers = true;
  // The handler keeps its own copy of the hosts, as it runs whenever a page asks for a window,
  // long after this function has returned.
  spec.on_new_window = [hosts = std::move(hosts)](fw::App& app, const fw::NewWindowRequest& request) {
    decide_new_window(app, request, hosts);
  };
  return spec;
}

// Copies the menu description into the framework's types, keeping the order of submenus and
// entries.
std::expected<void, std::string> install_menu(fw::App& app) {
  std::vector<fw::SubmenuSpec> menu;
  for (const auto& sub : application_menu()) {
    fw::SubmenuSpec s{std::string(sub.text), {}};
    for (const auto& e : sub.entries) {
      fw::MenuItemSpec item;
      switch (e.kind) {
        case MenuEntry::Kind::Item:
          item.kind = fw::MenuItemSpec::Kind::Item;
          item.id = e.id;
          item.text = e.text;
          item.accelerator = e.accelerator;
          break;
        // A separator carries no id, text or accelerator, so those fields keep their defaults.
        case MenuEntry::Kind::Separator: item.kind = fw::MenuItemSpec::Kind::Separator; break;
        case MenuEntry::Kind::Standard:
          item.kind = fw::MenuItemSpec::Kind::Standard;
          item.standard = to_framework(e.standard);
          break;
      }
      s.items.push_back(std::move(item));
    }
    menu.push_back(std::move(s));
  }
  auto installed = app.set_menu(menu);
  if (!installed) return installed;
  // Registered only once the menu is set; on failure the error is returned and no handler is
  // added.
  app.on_menu_event(handle_menu_event);
  return {};
}

void handle_menu_event(fw::App& app, const fw::MenuEvent& event) { dispatch_native_command(app, event.id); }

// Does nothing when the main window is gone or the id has no script, so an unknown menu id is
// dropped without an error.
void dispatch_native_command(const fw::App& app, std::string_view id) {
  const auto main = app.get_window(app_config::kMainWindow);
  if (!main) return;
  const auto script = native_command_script(id);
  if (!script) return;
  (void)main->eval_in_ipc_origin(std::string(*script));
}

// False means the command is not handled here and the call is untouched. True means the call was
// moved from and will be answered by the task, so the caller must not use it again.
bool route_shell_command(fw::App& app, fw::IpcCall& call) {
  if (call.command() != kBeginFileSave) return false;
  auto broker = app.state<file_save::FileSaveBroker>();
  // The shared pointer keeps the call alive until the task has answered it. Each path through the
  // task resolves or rejects it once, so the page is not left waiting.
  app.spawn_task([app, broker, call = std::make_shared<fw::IpcCall>(std::move(call))] {
    const auto args = file_save::decode_begin_arguments(call->args_text());
    if (!args) return call->reject(args.error());
    if (!broker) return call->reject("file-save broker is unavailable");
    const auto dialog = [app](std::string_view name) { return app.save_dialog(name); };
    const auto result = file_save::begin_file_save(args->filename, args->byte_length, *broker, dialog);
    if (!result) return call->reject(result.error());
    // A successful result can still be empty: the page then gets null, which it can tell from a
    // rejection.
    if (*result) {
      call->resolve(**result);
    } else {
      call->resolve(nullptr);
    }
  });
  return true;
}

// Keeps two refusals apart: Unknown for a command that no capability entry lists, Denied for a
// listed one that this window or page may not use.
fw::Permission shell_permission(std::string_view command, std::string_view window_label, std::string_view page_url) {
  bool known = false;
  for (const auto& entry : app_config::resolved_capability()) known = known || entry.command == command;
  if (!known) return fw::Permission::Unknown;
  // Pages come only from the local server (no framework protocol here): the remote
  // context always.
  app_config::Invoker invoker{window_label, app_config::Context::Remote, std::string(page_url)};
  return app_config::is_permitted(command, invoker) ? fw::Permission::Granted : fw::Permission::Denied;
}

}  // namespace tarvik_desktop_lib
