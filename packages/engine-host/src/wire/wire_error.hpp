// The failure of decoding a payload or a frame. Every decoding failure of a connection
// is a protocol fault of that connection.
#pragma once

#include <string>
#include <variant>

namespace tarvik_engine_host::wire {

class WireError {
 public:
  enum class Kind { Truncated, Protocol };

  static WireError truncated() { return WireError(Kind::Truncated, {}); }
  static WireError protocol(std::string message) { return WireError(Kind::Protocol, std::move(message)); }

  Kind kind() const { return kind_; }
  // The message of a `Protocol` error; empty for `Truncated`.
  const std::string& message() const { return message_; }
  // "Truncated", or "Protocol" followed by the message quoted (escaped) in parentheses.
  std::string debug() const;

  bool operator==(const WireError&) const = default;

 private:
  WireError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace tarvik_engine_host::wire
