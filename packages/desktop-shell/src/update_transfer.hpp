// The updater's transfers over libcurl: https only (redirects too), the peer's certificate
// and host name checked against the system's certificate store plus, where a test build
// names one, an extra certificate-authority file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvik_desktop_lib::update_transfer {

struct TransferError {
  std::string text;
  const std::string& message() const { return text; }
};

struct TransferOptions {
  // A PEM file of certificate authorities trusted besides the system's (test builds).
  std::optional<std::filesystem::path> extra_ca_file;
  // The whole transfer (connection, redirects and body) ends as a failure after this.
  std::chrono::milliseconds deadline{30 * 60 * 1000};
};

// Any thread: the body of an https GET, refused when it exceeds `max_bytes`.
std::expected<std::string, TransferError> fetch(std::string_view address, std::size_t max_bytes,
                                                const TransferOptions& options);

// Any thread: streams the body of an https GET into `sink` piece by piece; `sink` returns
// false to stop the transfer (a failure). A body that declares or reaches more than
// `max_bytes` is refused ("larger than N bytes"). Returns the number of bytes received.
std::expected<std::uint64_t, TransferError> stream(std::string_view address, std::uint64_t max_bytes,
                                                   const std::function<bool(std::span<const std::uint8_t>)>& sink,
                                                   const TransferOptions& options);

}  // namespace tarvik_desktop_lib::update_transfer
