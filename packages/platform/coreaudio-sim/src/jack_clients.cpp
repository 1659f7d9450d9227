/*
 * Holds the state that the process's libjack users share: one mutex, the flags of kept clients, a
 * quiet switch for messages and the mark of a stalled server. The functions on the list of flags
 * take no lock themselves, so their caller must already hold the one from lock(). The switch and
 * the mark are atomics because they are read by threads that need not hold it.
 */
#include "jack_clients.hpp"

#include <jack/jack.h>
#include <jack/thread.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "diag.hpp"

namespace tarvik_platform::jack_clients {
namespace {

struct Registry {
  std::mutex mutex;
  // Borrowed pointers: a flag must stay alive until release drops it, since any_server_gone reads
  // through each one.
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

void take_server_priority(void* client) noexcept {
  auto* c = static_cast<jack_client_t*>(client);
  if (c == nullptr || jack_is_realtime(c) == 0) return;
  int policy = SCHED_OTHER;
  sched_param param{};
  // A thread already off the default policy is left alone; if the query fails, the raise is still
  // tried.
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy != SCHED_OTHER) return;
  // Refused (no permission for real-time scheduling): the thread keeps its scheduling.
  (void)jack_acquire_real_time_scheduling(pthread_self(), jack_client_real_time_priority(c));
}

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

namespace {
std::atomic<bool> g_stalled{false};
std::atomic<bool> g_stall_said{false};
}  // namespace

bool server_stalled() { return g_stalled.load(std::memory_order_acquire); }

void mark_stalled(const std::string& what) {
  g_stalled.store(true, std::memory_order_release);
  // Of several threads that time out together, the exchange lets only the first write the line.
  if (g_stall_said.exchange(true)) return;
  tarvik_common::diag::engine_line("the JACK server did not answer " + what + " within " +
                                   std::to_string(kServerDeadline.count()) +
                                   " s; its clients are abandoned and its devices are gone");
}

void forget_stall_for_tests() {
  g_stalled.store(false, std::memory_order_release);
  g_stall_said.store(false);
}

void keep(const std::atomic<bool>* server_gone) { registry().kept.push_back(server_gone); }

void release(const std::atomic<bool>* server_gone) {
  auto& kept = registry().kept;
  // Drops every entry equal to the pointer; an unknown pointer changes nothing.
  kept.erase(std::remove(kept.begin(), kept.end(), server_gone), kept.end());
}

bool any_server_gone() {
  const auto& kept = registry().kept;
  return std::any_of(kept.begin(), kept.end(), [](const std::atomic<bool>* gone) { return gone->load(); });
}

}  // namespace tarvik_platform::jack_clients
