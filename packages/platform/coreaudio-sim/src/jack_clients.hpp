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
#include <mutex>

namespace tarvik_platform::jack_clients {

// The lock every open, probe and close of a libjack client is made under.
[[nodiscard]] std::unique_lock<std::mutex> lock();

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
