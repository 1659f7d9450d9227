// A framework application in a process of its own, for the single-instance and restart
// tests: framework_instance_probe <log file> primary|restart [arguments...]. It appends
// what happens to the log file.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop_framework.hpp"

namespace fw = tarvik_platform::desktop;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string log_path = argv[1];
  const std::string mode = argv[2];
  // The stream is a temporary, closed at the end of each call, so every line is in the file before
  // the next step, including a restart.
  auto log = [&](const std::string& line) { std::ofstream(log_path, std::ios::app) << line << "\n"; };
  fw::Builder builder("com.tarvik.test.instance");
  builder.single_instance([&](fw::App& app, std::vector<std::string> args, std::string cwd) {
    std::string line = "second";
    // Index 0 is skipped as the program itself; the log path and mode are still part of the line.
    for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
    log(line + " cwd=" + cwd);
    app.exit();
  });
  builder.plugin(fw::process_plugin());
  builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
    fw::WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    auto w = app.build_window(spec);
    if (!w) return std::unexpected(w.error());
    if (mode == "restart") {
      if (!std::getenv("TARVIK_PROBE_RESTARTED")) {
        // Set before the restart so that the new process inherits it and takes the other branch;
        // otherwise it would restart again without end.
        setenv("TARVIK_PROBE_RESTARTED", "1", 1);
        log("first");
        app.restart();
      } else {
        std::string line = "again";
        // The first three entries are program, log file and mode, so "restart a b" logs "again a
        // b".
        for (int i = 3; i < argc; ++i) line += std::string(" ") + argv[i];
        log(line);
        app.exit();
      }
      return {};
    }
    log("ready " + std::to_string(getpid()));
    return {};
  });
  auto app = builder.build(argc, argv);
  if (!app) return 1;
  // The callbacks hold main's locals by reference, which works because run is called while main is
  // still active.
  return fw::run(*app, [&](fw::App&, const fw::RunEvent& e) {
    if (e.kind == fw::RunEventKind::Exit) log("exit");
  });
}
