// Where the signed self-update plugin joins the shell. This build has none: the page's
// updater commands get the framework's unknown-command refusal.
#include "shell.hpp"

namespace tarvik_desktop_lib {

std::optional<fw::Plugin> updater_plugin() { return std::nullopt; }

}  // namespace tarvik_desktop_lib
