/*
 * Ends the process when a worker thread cannot start, logs a failed job with its reason when one
 * is given, and flushes a directory to disk, returning the failing step with its errno.
 */
#include "worker_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "diag.hpp"

namespace tarvik_desktop_lib::worker_queue {

void spawn_failed() {
  tarvik_common::diag::write_line(tarvik_common::diag::kShell, "failed to spawn thread");
  std::_Exit(101);
}

void job_failed(const char* what) {
  tarvik_common::diag::write_line_limited(tarvik_common::diag::kShell, "request failed",
                                          what ? std::string("request failed: ") + what : "request failed");
}

std::optional<SyncFailure> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return SyncFailure{"opening", errno};
  const int r = ::fsync(fd);
  // Kept before the close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (r != 0) return SyncFailure{"syncing", e};
  return std::nullopt;
}

}  // namespace tarvik_desktop_lib::worker_queue
