// tarvik-desktop: the desktop shell. It takes no arguments of its own.
#include <csignal>

#include "shell.hpp"

namespace tarvik_desktop {

int main() {
  // A write to a closed peer is an error return, never the end of the shell.
  std::signal(SIGPIPE, SIG_IGN);
  return tarvik_desktop_lib::run();
}

}  // namespace tarvik_desktop

int main() { return tarvik_desktop::main(); }
