#include "jack_clients.hpp"

#include <algorithm>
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

}  // namespace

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
