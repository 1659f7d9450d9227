/*
 * Measures memory growth in a forked child, so the parent's own earlier peak does not count. The
 * child resets its peak, runs the work and sends one line of text through a pipe. The parent
 * collects that text until end of file or the deadline, reaps the child and splits the text into a
 * byte count and a report.
 */
#include "support/peak_memory.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>

namespace tarvik_soundfont::test_support {
namespace {

// How long the child's work may take, however loaded the machine: a guard against a child
// that never ends, not a speed requirement.
constexpr std::chrono::seconds kChildDeadline{300};

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in bytes.
std::optional<std::uint64_t> status_bytes(const std::string& field) {
  // The field includes its colon. For "VmRSS:  1234 kB" the number parser skips the blanks and
  // stops at the unit, giving 1234 * 1024 = 1263616.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  }
  return std::nullopt;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop continues from where it stopped.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The child's side: the growth in bytes, a space, then the work's report.
[[noreturn]] void child(int fd, const std::function<std::string()>& work) {
  std::string out;
  {
    // The inner scope closes the stream, which flushes the reset before the base is read.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets the peak resident set to the current one
  }
  const auto base = status_bytes("VmRSS:");
  std::string report;
  try {
    report = work();
  } catch (const std::exception& e) {
    report = std::string("exception: ") + e.what();
  }
  const auto peak = status_bytes("VmHWM:");
  if (!base || !peak) {
    out = "x no VmRSS or VmHWM in /proc/self/status";
  } else {
    // A peak below the base counts as 0, since the unsigned difference would wrap round.
    out = std::to_string(*peak > *base ? *peak - *base : 0) + " " + report;
  }
  (void)write_all(fd, out);
  ::_exit(0);
}

}  // namespace

std::expected<PeakGrowth, std::string> peak_growth_in_child(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  // Empties the stdio buffers so that the child does not inherit pending output and print it a
  // second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], work);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  for (;;) {
    // Computed again on each pass, so interruptions and partial reads do not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // Once time is up poll is skipped, because a negative timeout would make it wait without
    // limit.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      ::close(fds[0]);
      return std::unexpected("the child's work did not end within " + std::to_string(kChildDeadline.count()) +
                             " s");
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // the child has written everything and ended, or closed its end
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("the child ended abnormally (status " + std::to_string(status) + "): " + text);
  }
  // The first space ends the number: "2097152 two words" gives 2097152 bytes and the report "two
  // words", and "0 " gives an empty report.
  const auto space = text.find(' ');
  if (space == std::string::npos || text.starts_with("x ")) return std::unexpected("the child reported: " + text);
  return PeakGrowth{std::stoull(text.substr(0, space)), text.substr(space + 1)};
}

}  // namespace tarvik_soundfont::test_support
