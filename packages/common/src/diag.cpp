#include "diag.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace tarvik_common::diag {
namespace {

std::atomic<Sink> g_sink{nullptr};

void append_escaped_control(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u{%02x}", c);
  out += buf;
}

// Like escape(), but keeps quotation marks and backslashes: used for whole messages,
// whose peer text was already escaped where it was inserted.
std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 && c != '\t') {
          append_escaped_control(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_escaped_control(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += escape(text);
  out += '"';
  return out;
}

void write_line(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line += prefix;
  line += single_line(message);
  line += '\n';
  if (Sink sink = g_sink.load(std::memory_order_acquire)) {
    sink(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool LineLimit::allow(std::string_view cause, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = last_.find(cause);
  if (it == last_.end()) {
    last_.emplace(std::string(cause), now);
    return true;
  }
  if (now - it->second < std::chrono::seconds(1)) return false;
  it->second = now;
  return true;
}

bool write_line_limited(std::string_view prefix, std::string_view cause, std::string_view message) {
  // Causes are a handful of fixed texts, so the map stays small.
  static LineLimit limit;
  if (!limit.allow(cause, LineLimit::Clock::now())) return false;
  write_line(prefix, message);
  return true;
}

void engine_line(std::string_view message) { write_line(kEngineHost, message); }

void set_sink_for_tests(Sink sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace tarvik_common::diag
