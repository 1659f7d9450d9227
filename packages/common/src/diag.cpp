/*
 * Turns diagnostics into single lines and sends them to standard error, or to a test callback when
 * one is set. write_line cuts the message, escapes it, adds prefix and line feed, and emits the
 * result; write_line_noexcept does the same work in a stack buffer. Rate limiting sits on top: a
 * cause selects a RefusalGate, whose admit decides under a mutex whether the line goes out or is
 * counted. The sink and program prefix are process-wide atomics, so they can be read without a
 * lock.
 */
#include "diag.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <tuple>
#include <utility>

namespace tarvik_common::diag {
namespace {

std::atomic<Sink> g_sink{nullptr};
std::atomic<const char*> g_program_prefix{""};
std::atomic<std::size_t> g_program_prefix_size{0};

// The length of `text`'s first `keep` bytes, moved back so that no UTF-8 sequence is split.
std::size_t sequence_start(std::string_view text, std::size_t keep) {
  while (keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return keep;
}

// `text` cut to `keep` bytes plus "... (N bytes)" when it is longer.
std::string cut(std::string_view text, std::size_t keep) {
  // The suffix comes on top of keep: 300 ASCII bytes with keep 256 become 256 bytes plus "... (300
  // bytes)".
  if (text.size() <= keep) return std::string(text);
  std::string out(text.substr(0, sequence_start(text, keep)));
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

// A short write continues from where it stopped and an interrupted one is retried. Other errors
// drop the rest, as there is nowhere left to report them.
void write_all(const char* p, std::size_t left) noexcept {
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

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
  // The bytes are read as unsigned: as a negative signed char, a UTF-8 byte such as 0xC3 would
  // pass the test c < 0x20 and be escaped.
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
      // Escaping the backslash keeps a literal backslash followed by n distinct from an escaped
      // line feed.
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

// Apply this before escape or quoted, so the limit counts original bytes and the cut cannot fall
// inside an escape.
std::string peer_text(std::string_view text) { return cut(text, kPeerTextBytes); }

void write_line(std::string_view prefix, std::string_view message) {
  std::string line;
  // The conditional yields a string_view onto the temporary from cut, which lives until this
  // statement ends; storing that view in a variable first would leave it dangling. Cutting before
  // escaping means the written line can exceed kMessageBytes.
  const std::string body =
      single_line(message.size() > kMessageBytes ? cut(message, kMessageBytes) : message);
  line.reserve(prefix.size() + body.size() + 1);
  line += prefix;
  line += body;
  line += '\n';
  if (Sink sink = g_sink.load(std::memory_order_acquire)) {
    sink(line);
    return;
  }
  write_all(line.data(), line.size());
}

void write_line_noexcept(std::string_view prefix, std::string_view message) noexcept {
  constexpr std::size_t kKeep = 512;
  char line[64 + 4 * kKeep + 32];
  std::size_t n = 0;
  auto put = [&](char c) {
    // The last byte is reserved for the line feed. Control bytes can grow to 6 characters, so 512
    // of them would need 3072 bytes, and put drops what does not fit in the 2144-byte buffer.
    if (n < sizeof line - 1) line[n++] = c;
  };
  for (char c : prefix.substr(0, 64)) put(c);
  const std::size_t keep = message.size() > kKeep ? sequence_start(message, kKeep) : message.size();
  for (std::size_t i = 0; i < keep; ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      put('\\');
      put('n');
    } else if (c == '\r') {
      put('\\');
      put('r');
    } else if (c < 0x20 && c != '\t') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u{%02x}", c);
      for (const char* e = esc; *e != 0; ++e) put(*e);
    } else {
      put(static_cast<char>(c));
    }
  }
  if (keep < message.size()) {
    char tail[48];
    const int t = std::snprintf(tail, sizeof tail, "... (%zu bytes)", message.size());
    for (int i = 0; i < t && i < static_cast<int>(sizeof tail); ++i) put(tail[i]);
  }
  line[n++] = '\n';
  if (Sink sink = g_sink.load(std::memory_order_acquire)) {
    // An exception leaving this noexcept function would end the process, so one from the sink is
    // swallowed.
    try {
      sink(std::string_view(line, n));
    } catch (...) {
    }
    return;
  }
  write_all(line, n);
}

void set_program_prefix(std::string_view prefix) noexcept {
  // The size goes to 0 first and gets its new value last. When the first prefix is set, a reader
  // thus sees either an empty prefix or the new size together with the new pointer.
  g_program_prefix_size.store(0, std::memory_order_release);
  g_program_prefix.store(prefix.data(), std::memory_order_release);
  g_program_prefix_size.store(prefix.size(), std::memory_order_release);
}

std::string_view program_prefix() noexcept {
  // The size must be loaded before the pointer: seeing the new size guarantees that the pointer
  // stored before it is visible too.
  const std::size_t size = g_program_prefix_size.load(std::memory_order_acquire);
  return {g_program_prefix.load(std::memory_order_acquire), size};
}

void RefusalGate::line(std::string_view prefix, std::string_view message) {
  (void)line_at(Clock::now(), prefix, message);
}

bool RefusalGate::line_at(Clock::time_point now, std::string_view prefix, std::string_view message) {
  // admit releases the mutex before returning, so a slow write does not block other threads at the
  // gate.
  const std::optional<std::uint64_t> held = admit(now);
  if (!held) return false;
  if (*held == 0) {
    write_line(prefix, message);
  } else {
    write_line(prefix, std::string(message) + " (" + std::to_string(*held) + " similar line(s) not printed)");
  }
  return true;
}

std::optional<std::uint64_t> RefusalGate::admit(Clock::time_point now) noexcept {
  try {
    std::lock_guard guard(mutex_);
    // With lines at 0, 0.2, 0.9 and 1.0 seconds, the first is admitted, the next two are counted,
    // and the last is admitted with a count of 2. Held lines do not move last_, so steady
    // repetition cannot extend the silence.
    if (last_ && now - *last_ < kPeriod) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    // The count is cleared here, so a caller that gets a value must report it or the number is
    // lost.
    return std::exchange(held_, 0);
  } catch (...) {
    return std::uint64_t{0};  // the mutex failed: say it rather than nothing
  }
}

RefusalGate& LineLimit::gate(std::string_view cause) {
  std::lock_guard lock(mutex_);
  auto it = gates_.find(cause);
  if (it == gates_.end()) {
    // RefusalGate holds a mutex and cannot be moved or copied, so it is built in place inside the
    // map node. Map nodes keep their address, so the returned reference stays valid after the lock
    // is released and other causes are added.
    it = gates_.emplace(std::piecewise_construct, std::forward_as_tuple(cause), std::forward_as_tuple()).first;
  }
  return it->second;
}

bool write_line_limited(std::string_view prefix, std::string_view cause, std::string_view message) {
  static LineLimit limit;
  // The cause, not the message, selects the gate, so different messages under one cause share a
  // single allowance.
  return limit.gate(cause).line_at(RefusalGate::Clock::now(), prefix, message);
}

void engine_line(std::string_view message) { write_line(kEngineHost, message); }

// Passing nullptr sends lines to standard error again.
void set_sink_for_tests(Sink sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace tarvik_common::diag
