// The shell's local services, brought up in their fixed order by the setup step: the
// local HTTP server, the audio cache, the asset-library root, the upload workers, the
// file-save journal and workers, the instrument bank path, the engine host, the MIDI
// bridge and input, and the request dispatcher. No window is involved: the setup step
// creates the menu before and the main window after these.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_save.hpp"
#include "midi_input_layer.hpp"

namespace tarvik_desktop_lib::shell_services {

namespace fs = std::filesystem;

inline constexpr std::string_view kAudioCacheDir = "audio-cache";
inline constexpr std::string_view kAssetLibraryDir = "asset-library";
inline constexpr std::string_view kResourcesDir = "resources";
inline constexpr std::string_view kBankFile = "GeneralUser-GS.sf3";

// Where the services find the application's folders (asked once per use), and the MIDI
// input layer's backend (none: the system's, ALSA).
struct Environment {
  std::function<std::expected<fs::path, std::string>()> data_dir;
  std::function<std::expected<fs::path, std::string>()> resource_dir;
  std::shared_ptr<tarvik_platform::midi_input::Backend> midi_backend;
};

// What was brought up, for the caller and tests; every service stays up for the life of
// the process.
struct Started {
  std::optional<fs::path> cache_root;
  std::optional<fs::path> library_root;
  std::optional<fs::path> bank_path;
};

// The local server could not be bound: nothing else was started.
struct ServerFailure {
  std::string error;  // "cannot start HTTP asset server on 127.0.0.1:44631: " (or "[::1]:44631: ") + reason
};

// Setup thread: brings the services up in order. Failures of the cache, the library and the
// journal print one "tar.vik: " line each and the step goes on; only the server's failure
// stops it. Blocks for the cache's start-up maintenance and up to about 2 s for the engine
// host.
std::expected<Started, ServerFailure> start(const Environment& environment, const file_save::FileSaveBroker& broker);

// The message box's text for a server that could not be bound.
std::string server_failure_text(std::string_view error);

// Setup thread: makes the shell's data folder `data_dir` the user's alone: its missing
// parents with default modes, the folder itself 0700 at once; an existing real folder is
// set to 0700 (one an earlier build made with default modes included). A link or
// anything else in its place is left alone (the services after it report their own
// failures).
std::expected<void, std::string> prepare_data_folder(const fs::path& data_dir);

// Setup thread: creates "asset-library" under `data_dir` (missing parents with default
// modes, the folder itself 0700), refuses anything but a real directory (a link to one
// included), and returns its canonical path set to 0700.
std::expected<fs::path, std::string> prepare_asset_library(const fs::path& data_dir);

}  // namespace tarvik_desktop_lib::shell_services
