// The running program's own path, read once as the process starts. A self-update swaps the
// program's folder while the old program runs: from then on /proc/self/exe names the old,
// unlinked file (its folder removed), while the path read at start names the new build.
// The restart, the resource folder, the engine-host lookup and the updater's install folder
// all use this path. No toolkit here.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvik_platform::desktop {

// Any thread: the absolute path the program was started from, read from /proc/self/exe
// before `main` runs; none when it could not be read.
const std::optional<std::filesystem::path>& executable_path();

}  // namespace tarvik_platform::desktop
