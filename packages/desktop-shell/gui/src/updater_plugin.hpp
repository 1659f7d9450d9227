// The framework's signed self-update plugin "updater", over `updater::Updater`. The page
// invokes (each resolved or rejected from a task of the framework's runtime, never on
// the main thread):
//   "plugin:updater|check"    -> {"available": false, "currentVersion": "0.2.0"} or
//                                {"available": true, "currentVersion": "0.2.0",
//                                 "version": V, "notes": text or null}
//   "plugin:updater|download" -> {"version": V, "bytes": N}
//   "plugin:updater|install"  -> null; the page then restarts through
//                                "plugin:process|restart".
// A failure rejects with the error's one-line text. No other command is the plugin's.
#pragma once

#include <memory>

#include "desktop_framework.hpp"
#include "updater.hpp"

namespace tarvik_desktop_lib {

// The shipped configuration: the build settings' endpoint and public key, the running
// version 0.2.0 and, as the install folder, the folder the running executable was started
// from (`executable_path`, read at start). A test build (framework test hooks) also trusts
// the certificate authorities of the PEM file named by TARVIK_UPDATE_CA_FILE, and takes the
// endpoint and the public key from TARVIK_TEST_UPDATE_ENDPOINT and TARVIK_TEST_UPDATE_PUBKEY
// when they are set.
updater::UpdaterConfig shell_updater_config();

// The plugin over one updater (kept by the plugin for the process's life).
tarvik_platform::desktop::Plugin updater_plugin(updater::UpdaterConfig config);
// The plugin with `shell_updater_config()`: the one the shell registers.
tarvik_platform::desktop::Plugin updater_plugin();

}  // namespace tarvik_desktop_lib
