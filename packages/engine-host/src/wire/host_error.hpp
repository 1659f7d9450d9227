// The failure of a servant operation. Lives in the transport_clock namespace because
// every surface (transport, sources, assets, ...) answers with it.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace tarvik_engine_host::transport_clock {

class HostError {
 public:
  struct Message {
    std::string message;
    bool operator==(const Message&) const = default;
  };
  struct SourceRegistrationRefused {
    std::string source_id;
    std::string message;
    std::optional<std::string> file_name;
    std::string reason;  // a refusal code of the source store
    bool operator==(const SourceRegistrationRefused&) const = default;
  };
  struct AssetResidencyRefused {
    std::string asset_id;
    std::string message;
    std::string kind;    // "nam-model", "cab-ir", "soundfont", "drum-sample"
    std::string reason;  // "asset-unavailable", "asset-read-failed", ...
    bool operator==(const AssetResidencyRefused&) const = default;
  };
  using Variant = std::variant<Message, SourceRegistrationRefused, AssetResidencyRefused>;

  HostError(Message v) : value_(std::move(v)) {}
  HostError(SourceRegistrationRefused v) : value_(std::move(v)) {}
  HostError(AssetResidencyRefused v) : value_(std::move(v)) {}

  // Any thread: a plain-message error.
  static HostError message(std::string text) { return HostError(Message{std::move(text)}); }

  const Variant& value() const { return value_; }

  // The text form of every variant: its message alone.
  const std::string& text() const {
    return std::visit([](const auto& v) -> const std::string& { return v.message; }, value_);
  }

  bool operator==(const HostError&) const = default;

 private:
  Variant value_;
};

}  // namespace tarvik_engine_host::transport_clock
