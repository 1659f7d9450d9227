// tarvik-desktop: the desktop shell. It takes no arguments of its own.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "shell.hpp"

namespace tarvik_desktop {

int main() {
  // A write to a closed peer is an error return, never the end of the shell.
  std::signal(SIGPIPE, SIG_IGN);
  const int status = tarvik_desktop_lib::run();
  // The services' threads (dispatcher, workers, MIDI) are never joined and end with the
  // process: it ends here, without destroying the objects they may still use.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tarvik_desktop

int main() { return tarvik_desktop::main(); }
