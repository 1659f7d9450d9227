// The shell's updater plugin in a process of its own, for the restart after an install:
// updater_restart_probe <log file> <install folder> <endpoint> <public key> <CA file>.
// The first launch opens the main window on the test server's "/update.html", whose page
// checks, downloads, installs and asks for a restart; the relaunch logs what the install
// folder's "tarvik-desktop" now holds and exits. Every exit hook appends "exit".
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app_config.hpp"
#include "run.hpp"
#include "updater_plugin.hpp"

namespace fw = tarvik_platform::desktop;
namespace dl = tarvik_desktop_lib;

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string log_path = argv[1];
  auto log = [&](const std::string& line) { std::ofstream(log_path, std::ios::app) << line << "\n"; };
  dl::updater::UpdaterConfig config;
  config.install_dir = argv[2];
  config.endpoint = argv[3];
  config.pubkey = argv[4];
  config.transfer.extra_ca_file = argv[5];
  config.current = *dl::app_config::parse_semver(dl::app_config::kVersion);
  fw::Builder builder("com.tarvik.test.updater");
  builder.permissions(dl::shell_permission).plugin(fw::process_plugin()).plugin(dl::updater_plugin(config));
  builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
    if (std::getenv("TARVIK_UPDATER_PROBE_RESTARTED")) {
      std::ifstream in(config.install_dir / "tarvik-desktop");
      log("again " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
      app.exit();
      return {};
    }
    setenv("TARVIK_UPDATER_PROBE_RESTARTED", "1", 1);
    auto w = app.build_window(dl::main_window_spec("http://localhost:44631/update.html", {}));
    if (!w) return std::unexpected(w.error());
    return {};
  });
  auto app = builder.build(argc, argv);
  if (!app) return 1;
  return fw::run(*app, [&](fw::App&, const fw::RunEvent& e) {
    if (e.kind == fw::RunEventKind::Exit) log("exit");
  });
}
