#include "jack_clients.hpp"

#include <jack/jack.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tarvik_platform::jack_clients {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const std::atomic<bool>*> kept;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Read by libjack's message functions on whichever thread reports.
std::atomic<bool> g_quiet{false};

void message(const char* text) {
  if (!g_quiet.load(std::memory_order_acquire)) std::fprintf(stderr, "%s\n", text);
}

}  // namespace

QuietMessages::QuietMessages() {
  // Installed once, under the lock, before the first probe that needs them.
  static const bool installed = [] {
    jack_set_error_function(message);
    jack_set_info_function(message);
    return true;
  }();
  (void)installed;
  g_quiet.store(true, std::memory_order_release);
}

QuietMessages::~QuietMessages() { g_quiet.store(false, std::memory_order_release); }

std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(registry().mutex); }

void keep(const std::atomic<bool>* server_gone) { registry().kept.push_back(server_gone); }

void release(const std::atomic<bool>* server_gone) {
  auto& kept = registry().kept;
  kept.erase(std::remove(kept.begin(), kept.end(), server_gone), kept.end());
}

bool any_server_gone() {
  const auto& kept = registry().kept;
  return std::any_of(kept.begin(), kept.end(), [](const std::atomic<bool>* gone) { return gone->load(); });
}

}  // namespace tarvik_platform::jack_clients
