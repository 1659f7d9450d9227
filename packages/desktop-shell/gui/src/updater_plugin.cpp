/*
 * Builds the updater's configuration from the build settings and wraps one `Updater` in a
 * framework plugin. The invoke hook only picks out its three commands and starts a task; the task
 * calls the updater and answers the page. Every task shares that one updater through the captured
 * pointer.
 */
#include "updater_plugin.hpp"

#include <cstdlib>
#include <filesystem>

#include "app_config.hpp"
#include "executable_path.hpp"
#include "shell_settings.hpp"

namespace tarvik_desktop_lib {

namespace fw = tarvik_platform::desktop;

updater::UpdaterConfig shell_updater_config() {
  updater::UpdaterConfig c;
  c.endpoint = std::string(settings::kUpdateEndpoint);
  c.pubkey = std::string(settings::kUpdatePublicKey);
  // Dereferenced without a check, so `kVersion` must stay a string that `parse_semver` accepts.
  c.current = *app_config::parse_semver(app_config::kVersion);
  c.max_archive_bytes = settings::kUpdateMaxBytes;
  // With no executable path, `install_dir` keeps its default value.
  if (const auto& exe = fw::executable_path()) c.install_dir = exe->parent_path();
#ifdef TARVIK_DESKTOP_TEST_HOOKS
  if (const char* ca = std::getenv("TARVIK_UPDATE_CA_FILE"); ca && *ca) c.transfer.extra_ca_file = ca;
  // A release the test signed with a key of its own, served by a local test server.
  if (const char* endpoint = std::getenv("TARVIK_TEST_UPDATE_ENDPOINT"); endpoint && *endpoint) c.endpoint = endpoint;
  if (const char* pubkey = std::getenv("TARVIK_TEST_UPDATE_PUBKEY"); pubkey && *pubkey) c.pubkey = pubkey;
#endif
  return c;
}

fw::Plugin updater_plugin(updater::UpdaterConfig config) {
  auto service = std::make_shared<updater::Updater>(std::move(config));
  fw::Plugin p;
  p.name = "updater";
  p.invoke = [service](fw::App& app, std::string_view command, fw::IpcCall& call) {
    // Tested before `call` is moved from, so a false return leaves the caller's call intact.
    if (command != "check" && command != "download" && command != "install") return false;
    // The task can outlive this invocation, so it owns a copy of the name and the moved call.
    app.spawn_task([service, which = std::string(command), call = std::make_shared<fw::IpcCall>(std::move(call))] {
      if (which == "check") {
        const auto r = service->check();
        if (!r) return call->reject(r.error().message());
        nlohmann::ordered_json j;
        j["available"] = r->available;
        j["currentVersion"] = std::string(app_config::kVersion);
        if (r->available) {
          j["version"] = r->version;
          // Without notes the key is still present, as null; when nothing is available, both
          // `version` and `notes` are absent.
          j["notes"] = r->notes ? nlohmann::ordered_json(*r->notes) : nlohmann::ordered_json(nullptr);
        }
        return call->resolve(j);
      }
      if (which == "download") {
        const auto r = service->download();
        if (!r) return call->reject(r.error().message());
        return call->resolve({{"version", r->version}, {"bytes", r->bytes}});
      }
      // Only "install" gets this far, as the other two names have returned.
      const auto r = service->install();
      if (!r) return call->reject(r.error().message());
      call->resolve(nullptr);
    });
    return true;
  };
  return p;
}

fw::Plugin updater_plugin() { return updater_plugin(shell_updater_config()); }

}  // namespace tarvik_desktop_lib
