// A framework application in a process of its own, for the tests that need a fresh
// process: gui_probe <log file> primary|restart|browser [arguments...]. It appends what
// happens to the log file.
// - primary: a window, and a listener on 127.0.0.1:44631 (as the shell's server), then
//   waits; a second launch's arguments and directory are logged; one whose last
//   argument is "stop" ends the first.
// - restart: restarts once, then logs its arguments again.
// - browser: the main page's new-window rule for the address argument, then exits.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop_framework.hpp"
#include "run.hpp"

namespace fw = tarvik_platform::desktop;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string log_path = argv[1];
  const std::string mode = argv[2];
  auto log = [&](const std::string& line) { std::ofstream(log_path, std::ios::app) << line << "\n"; };
  fw::Builder builder("com.tarvik.test.instance");
  builder.single_instance([&](fw::App& app, std::vector<std::string> args, std::string cwd) {
    std::string line = "second";
    for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
    log(line + " cwd=" + cwd);
    if (args.back() == "stop") app.exit();
  });
  builder.plugin(fw::process_plugin());
  builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
    fw::WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    auto w = app.build_window(spec);
    if (!w) return std::unexpected(w.error());
    if (mode == "browser") {
      tarvik_desktop_lib::decide_new_window(app, {argc > 3 ? argv[3] : "", {}, {}},
                                            tarvik_desktop_lib::PopupHosts::from_settings());
      app.exit();
      return {};
    }
    if (mode == "restart") {
      if (!std::getenv("TARVIK_PROBE_RESTARTED")) {
        setenv("TARVIK_PROBE_RESTARTED", "1", 1);
        log("first");
        app.restart();
      } else {
        std::string line = "again";
        for (int i = 3; i < argc; ++i) line += std::string(" ") + argv[i];
        log(line);
        app.exit();
      }
      return {};
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(44631);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
      log("no listener");
    }
    log("ready " + std::to_string(getpid()));
    return {};
  });
  auto app = builder.build(argc, argv);
  if (!app) return 1;
  return fw::run(*app, [&](fw::App&, const fw::RunEvent& e) {
    if (e.kind == fw::RunEventKind::Exit) log("exit");
  });
}
