// Threads with names. The operating system keeps at most 15 bytes of a thread's name
// (Linux), so the OS gets the first 15 bytes while the full name stays readable through
// `current_name()` for diagnostics and tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <expected>

namespace tarvik_common::named_thread {

// Any thread: the first 15 bytes of `name` (the form the OS stores).
std::string os_name(std::string_view name);

// Any thread: starts `body` on a new thread named `name`. Returns the thread, or the
// system error when the thread could not be created. An exception that leaves `body`
// ends the thread, not the process: one line (with the process's prefix,
// diag::program_prefix) names the thread and the exception. Threads that serve a
// connection catch first themselves, to end that connection.
std::expected<std::thread, std::error_code> start(std::string name, std::function<void()> body);

// Any thread: the full name given to `start` for the calling thread, empty for
// threads not started through it.
const std::string& current_name();

// Any thread: the OS name of the calling thread as the OS reports it.
std::string current_os_name();

}  // namespace tarvik_common::named_thread
