/*
 * Holds the application menu as data and maps command identifiers to the fixed scripts that
 * announce them to the page. The two tables meet through the identifier: an Item entry carries
 * one, and native_command_script finds its script. Standard entries and separators carry none, so
 * they have no script here. Both tables are constant once built and are handed out by reference or
 * view.
 */
#include "native_commands.hpp"

namespace tarvik_desktop_lib {

namespace {

using K = MenuEntry::Kind;
// The entry stores views, not copies, so the arguments must outlive the menu; string literals do.
// The last field is value-initialised to HideApplication, so a reader has to check the kind before
// using it.
constexpr MenuEntry item(std::string_view id, std::string_view text, std::string_view accelerator = {}) {
  return {K::Item, id, text, accelerator, {}};
}
constexpr MenuEntry separator() { return {K::Separator, {}, {}, {}, {}}; }
constexpr MenuEntry standard(StandardItem s) { return {K::Standard, {}, {}, {}, s}; }

// Each script is a constant text; none is assembled from its identifier.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kCommands = {{
    {"about",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { command: 'about', commandId: 'about' } }))"},
    {"open-project",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'open-project' } }))"},
    {"import-media",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'import-media' } }))"},
    {"save",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'save' } }))"},
    {"export-audio",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'export-audio' } }))"},
    {"undo",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'undo' } }))"},
    {"redo",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'redo' } }))"},
    {"cut",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'cut' } }))"},
    {"copy",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'copy' } }))"},
    {"paste",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'paste' } }))"},
    {"duplicate",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'duplicate' } }))"},
    {"delete",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'delete' } }))"},
    {"toggle-mixer",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'toggle-mixer' } }))"},
    {"toggle-bottom-panel",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'toggle-bottom-panel' } }))"},
    {"keyboard-shortcuts",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'keyboard-shortcuts' } }))"},
    {"settings",
     "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: 'settings' } }))"},
}};

}  // namespace

// Built on the first call and shared by later ones. Each Item identifier here has a row in
// kCommands; a new item needs one too, or its lookup returns nothing. The Edit menu uses standard
// entries for undo, redo, cut, copy and paste, so the scripts of those names are not reached
// through this menu.
const std::vector<Submenu>& application_menu() {
  static const std::vector<Submenu> menu = {
      {"tar.vik",
       {item("about", "About tar.vik"), separator(), standard(StandardItem::HideApplication), separator(),
        standard(StandardItem::Quit)}},
      {"File",
       {item("open-project", "Open Project\u2026"), item("import-media", "Import Audio or MIDI\u2026"), separator(),
        item("save", "Save", "<Primary>s"), item("export-audio", "Export Audio\u2026")}},
      {"Edit",
       {standard(StandardItem::Undo), standard(StandardItem::Redo), separator(), standard(StandardItem::Cut),
        standard(StandardItem::Copy), standard(StandardItem::Paste), standard(StandardItem::SelectAll), separator(),
        item("duplicate", "Duplicate", "<Primary>d"), item("delete", "Delete")}},
      {"View", {item("toggle-mixer", "Toggle Mixer"), item("toggle-bottom-panel", "Toggle Bottom Panel")}},
      {"Window", {standard(StandardItem::Minimize), standard(StandardItem::FullScreen)}},
      {"Help", {item("keyboard-shortcuts", "Keyboard Shortcuts"), item("settings", "Settings\u2026")}},
  };
  return menu;
}

// The size 16 is part of the type here, in the header and in kCommands, so adding a command
// changes all three. Raising it without adding a row would leave an empty pair, which an empty
// identifier would then match.
const std::array<std::pair<std::string_view, std::string_view>, 16>& native_commands() { return kCommands; }

// A linear scan is enough for so few rows. The returned view points at a literal and stays valid
// for the whole run.
std::optional<std::string_view> native_command_script(std::string_view id) {
  for (const auto& [name, script] : kCommands) {
    if (name == id) return script;
  }
  return std::nullopt;
}

}  // namespace tarvik_desktop_lib
