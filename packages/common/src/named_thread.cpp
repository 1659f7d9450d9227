#include "named_thread.hpp"

#include <pthread.h>

namespace tarvik_common::named_thread {
namespace {
thread_local std::string t_name;
}

std::string os_name(std::string_view name) { return std::string(name.substr(0, 15)); }

std::expected<std::thread, std::error_code> start(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      t_name = name;
      pthread_setname_np(pthread_self(), os_name(name).c_str());
      body();
    });
  } catch (const std::system_error& e) {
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
