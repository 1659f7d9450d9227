// The process's libjack clients, opened and closed under one lock.
//
// libjack keeps process-wide state: once a server has gone, the next jack_client_open in
// the process closes and frees every client still allocated on that server (its own
// clean-up of a lost server), so a client a stream keeps would be freed behind the
// stream's back and its later jack_deactivate or jack_client_close would read freed
// memory. Both JACK drivers (the simulated platform's and the audio device layer's)
// therefore open, probe and close clients only while holding `lock()`, register every
// client they keep with a flag its shutdown callback raises, and open no client while a
// kept client's server has gone: that client is closed first, by its owner, with
// jack_client_close alone (libjack's rule for a client whose server shut down).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvik_platform::jack_clients {

// The lock every open, probe and close of a libjack client is made under.
[[nodiscard]] std::unique_lock<std::mutex> lock();

// How long one libjack call that needs the server may take. A server that answers does
// in milliseconds, even on a loaded machine; past this it counts as stalled.
inline constexpr std::chrono::seconds kServerDeadline{10};

// Any thread: whether a libjack call has outlived kServerDeadline in this process. From
// then on the JACK server counts as gone: no libjack call that needs it is made any
// more (the clients it held are abandoned, never closed), so nothing waits on it again.
bool server_stalled();

// Any thread: marks the server stalled and writes the one line that says so (once per
// process), naming `what` did not answer.
void mark_stalled(const std::string& what);

// Tests: forgets a stall (the abandoned helper threads stay where they are).
void forget_stall_for_tests();

// Any thread: runs `call` (which must own everything it touches: it may outlive the
// caller) on a helper thread and waits for its result up to kServerDeadline. None when
// the server was already stalled, or when the deadline passed (the server is then
// marked stalled, naming `what`; the helper is left to finish, or not, on its own).
template <class Result>
std::optional<Result> bounded(const std::string& what, std::function<Result()> call) {
  if (server_stalled()) return std::nullopt;
  struct Slot {
    std::mutex m;
    std::condition_variable done;
    std::optional<Result> value;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, call = std::move(call)]() mutable {
      Result r = call();
      const std::lock_guard guard(slot->m);
      slot->value.emplace(std::move(r));
      slot->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock guard(slot->m);
  if (!slot->done.wait_for(guard, kServerDeadline, [&] { return slot->value.has_value(); })) {
    guard.unlock();
    mark_stalled(what);
    return std::nullopt;
  }
  return std::move(slot->value);
}

// Under the lock: a kept client and the flag its shutdown callback raises; its removal
// when the client is closed.
void keep(const std::atomic<bool>* server_gone);
void release(const std::atomic<bool>* server_gone);

// Under the lock: whether a kept client's server has gone (no client may be opened then).
bool any_server_gone();

// JACK's process thread, before its first cycle (a thread-init callback): when the
// server runs real-time, makes sure this thread runs at the real-time priority the
// server grants its clients, should libjack not have raised it itself.
void take_server_priority(void* client) noexcept;

// Under the lock: while it lives, libjack's messages are dropped, so a probe that may
// well find no server says nothing. At other times they reach standard error as libjack
// itself writes them (one line each).
class QuietMessages {
 public:
  QuietMessages();
  ~QuietMessages();
  QuietMessages(const QuietMessages&) = delete;
  QuietMessages& operator=(const QuietMessages&) = delete;
};

}  // namespace tarvik_platform::jack_clients
