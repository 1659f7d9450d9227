// Test program: runs the engine-host launcher in a process of its own, then serves the
// status route on an ephemeral port and takes commands on standard input.
//   engine_host_launch_probe CACHE|- LIBRARY|- BANK|-
// First line on standard output: {"status":...,"csp":...,"pid":N|null,"http":PORT}.
// Commands: "status" prints the status body; "shutdown" runs the exit hook's kill and
// prints "<milliseconds> gone|alive".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "asset_server.hpp"
#include "engine_host.hpp"

namespace eh = tarvik_desktop_lib::engine_host;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 4) return 2;
  auto arg = [&](int i) -> std::optional<std::filesystem::path> {
    if (std::string(argv[i]) == "-") return std::nullopt;
    return std::filesystem::path(argv[i]);
  };
  eh::spawn(arg(1), arg(2), arg(3));
  auto server = tarvik_platform::http::Server::bind("127.0.0.1", 0);
  if (!server) return 3;
  std::thread([&] {
    namespace as = tarvik_desktop_lib::asset_server;
    as::serve_assets(*server, as::AssetLookup::embedded(), as::Services{});
  }).detach();
  const auto csp = eh::csp_source();
  const auto pid = eh::child_pid();
  std::cout << "{\"status\":" << eh::status_body() << ",\"csp\":" << (csp ? "\"" + *csp + "\"" : "null")
            << ",\"pid\":" << (pid ? std::to_string(*pid) : "null") << ",\"http\":" << server->port() << "}"
            << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "status") {
      std::cout << eh::status_body() << std::endl;
    } else if (command == "shutdown") {
      const auto start = std::chrono::steady_clock::now();
      eh::shutdown();
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      const bool gone = pid && ::kill(*pid, 0) != 0 && errno == ESRCH;
      std::cout << ms << (gone || !pid ? " gone" : " alive") << std::endl;
    }
  }
  std::_Exit(0);
}
