// A JACK server with the dummy driver for one test: started with `jackd --no-realtime`
// under a name of this process, made the default server, stopped by its pid. Tests that
// start one are named "*Jack*", which gives them CTest's "jackd" resource lock: one test
// server at a time, since servers started side by side on a loaded machine come up slowly.
#pragma once

#include <string>
#include <sys/types.h>

namespace tarvik_engine_host::test_support {

class JackServer {
 public:
  // Starts "jackd --no-realtime -n <name> -d dummy -r <rate> -p <period>" and waits until
  // the audio device layer sees it; `ok()` tells whether it came up.
  JackServer(unsigned rate, unsigned period);
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  bool ok() const { return up_; }
  pid_t pid() const { return pid_; }
  void stop();

 private:
  std::string name_;
  pid_t pid_ = 0;
  bool up_ = false;
};

}  // namespace tarvik_engine_host::test_support
