// The shell's window side on the desktop framework: the application menu and its event
// handler, the native-command bridge, the IPC command router, the main page's new-window
// rule with its two popups, and the permission check the framework asks before any
// command runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop_framework.hpp"
#include "popup_rules.hpp"

namespace tarvik_desktop_lib {

namespace fw = tarvik_platform::desktop;

// The main window: label "main", title "tar.vik", background #0D1321 on window and web
// view, 1440 x 900 inner size, minimum width 1120, the shell's init script, the overlay
// title bar recorded, IPC in the shell's own pages (origin "http://localhost:44631") only,
// and the new-window rule over `hosts`; stored service workers are cleared before it loads.
fw::WindowSpec main_window_spec(std::string address, PopupHosts hosts);

// Main thread: installs the six submenus and `handle_menu_event`.
std::expected<void, std::string> install_menu(fw::App& app);

// Main thread: passes the item's identifier to `dispatch_native_command`.
void handle_menu_event(fw::App& app, const fw::MenuEvent& event);

// Main thread (or any): posts the identifier's constant script to the main window, run
// only while its page is one of the shell's own; an unknown identifier or no main window
// does nothing.
void dispatch_native_command(const fw::App& app, std::string_view id);

// Framework's IPC thread: takes "begin_file_save" into a task (the file-save command with
// the save dialog) and returns at once; false for every other name.
bool route_shell_command(fw::App& app, fw::IpcCall& call);

// Any thread: the framework's permission check over the resolved capability.
fw::Permission shell_permission(std::string_view command, std::string_view window_label, std::string_view page_url);

// Main thread: the main page's new-window rule; the request itself is always refused.
void decide_new_window(fw::App& app, const fw::NewWindowRequest& request, const PopupHosts& hosts);

// Starts one task per window whose label begins with `prefix`, asking it to close.
void close_popups_with_prefix(const fw::App& app, std::string_view prefix);
// A task that asks the window `label` to close when it still exists.
void close_popup(const fw::App& app, std::string label);

// Adds the captcha popup's second destroyed listener.
void notify_captcha_cancel(const fw::Window& popup, const fw::App& app, std::optional<std::string> token,
                           std::shared_ptr<bool> solved);

namespace ipc_probe {
// Adds the IPC-probe listener to a popup.
void probe_on_popup_close(const fw::Window& popup, const fw::App& app);
}  // namespace ipc_probe

}  // namespace tarvik_desktop_lib
