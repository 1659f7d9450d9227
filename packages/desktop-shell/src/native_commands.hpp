// The application menu's description, the native commands the shell sends to the main
// window's page and the one IPC command the shell's router takes. Plain data: the window
// side (menu installation, script evaluation, the router's task) is in the shell's GUI
// library.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvik_desktop_lib {

// The platform's predefined menu items (their texts, shortcuts and actions are the
// platform's). "Hide others" and "show all" have no meaning on Linux and are left out.
enum class StandardItem { HideApplication, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, FullScreen };

struct MenuEntry {
  enum class Kind { Item, Separator, Standard };
  Kind kind;
  std::string_view id;           // Item: the command identifier
  std::string_view text;         // Item: the text
  std::string_view accelerator;  // Item: GTK accelerator, empty for none
  StandardItem standard{};       // Standard: which one
};

struct Submenu {
  std::string_view text;
  std::vector<MenuEntry> entries;
};

// Any thread: the six submenus in order.
const std::vector<Submenu>& application_menu();

// Any thread: the constant script of one of the 16 native commands (exact, case-sensitive
// match), or none.
std::optional<std::string_view> native_command_script(std::string_view id);

// The 16 identifiers with their scripts, in table order.
const std::array<std::pair<std::string_view, std::string_view>, 16>& native_commands();

// The one command name the shell's router takes.
inline constexpr std::string_view kBeginFileSave = "begin_file_save";

}  // namespace tarvik_desktop_lib
