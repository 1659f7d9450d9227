/*
 * Starts threads that carry a full name in thread-local storage and a shortened one in the OS. The
 * new thread sets both before running the body, so the body can already read them, and a handler
 * around it turns an escaping exception into one diagnostic line.
 */
#include "named_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "diag.hpp"

namespace tarvik_common::named_thread {
namespace {
thread_local std::string t_name;

// The last resort of a thread whose body let an exception out (memory exhausted, most
// likely): one line, and the thread ends instead of the process.
void ended_by(std::string_view name, std::string_view what) noexcept {
  // Sized for the longest line: 7 + 64 + 24 + 96 = 191 bytes plus the terminator.
  char message[192];
  const int n = std::snprintf(message, sizeof message, "thread %.*s ended by an exception: %.*s",
                              static_cast<int>(std::min<std::size_t>(name.size(), 64)), name.data(),
                              static_cast<int>(std::min<std::size_t>(what.size(), 96)), what.data());
  tarvik_common::diag::write_line_noexcept(
      tarvik_common::diag::program_prefix(),
      std::string_view(message,
                       n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof message - 1)));
}
}

std::string os_name(std::string_view name) { return std::string(name.substr(0, 15)); }

std::expected<std::thread, std::error_code> start(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      try {
        // Copied, not moved, because the handlers below still need `name`.
        t_name = name;
        pthread_setname_np(pthread_self(), os_name(name).c_str());
        body();
      } catch (const std::exception& e) {
        ended_by(name, e.what());
      } catch (...) {
        ended_by(name, "an exception of unknown type");
      }
    });
  } catch (const std::system_error& e) {
    // Covers only failure to create the thread; exceptions from `body` are handled on the new
    // thread.
    return std::unexpected(e.code());
  }
}

const std::string& current_name() { return t_name; }

std::string current_os_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace tarvik_common::named_thread
