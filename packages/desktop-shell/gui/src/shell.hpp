// The shell's start-up and shutdown: `run` assembles the framework's application (the
// file-save broker as its only state, the command router, the plugins, the setup step and
// the application context), runs its loop and stops the shell's services at exit.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop_framework.hpp"
#include "file_save.hpp"

namespace tarvik_desktop_lib {

namespace fw = tarvik_platform::desktop;

inline constexpr std::string_view kShellOrigin = "http://localhost:44631";
inline constexpr std::size_t kContextStackBytes = 8'388'608;

// The main page address for the probe switch's raw value (null when unset): the shell
// origin and "/" when unset, empty or exactly "0", else "/probe.html".
std::string main_page_address(const char* probe);

// Main thread: the setup step: the menu, the local services in their order, the main
// window on `address` and its drag strip. A server that cannot be bound shows the error
// box and ends the process with status 1.
std::expected<void, std::string> setup_shell(fw::App& app, std::string address, file_save::FileSaveBroker broker);

// Any thread: a second launch brings the main window forward (unminimise, show, focus,
// each tried); nothing when there is no main window yet.
void focus_main_window(fw::App& app, const std::vector<std::string>& argv, const std::string& cwd);

// Main thread, after the loop: on the exit event, the broker's shutdown, then the engine
// host's; nothing on other events.
void shutdown_services(fw::App& app, const fw::RunEvent& event, const file_save::FileSaveBroker& broker);

// The whole program; returns the exit status once the loop has ended.
int run();

}  // namespace tarvik_desktop_lib
