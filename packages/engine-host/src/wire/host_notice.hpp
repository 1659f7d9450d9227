// A non-fatal notice for the page: reason code, ordered details, a message and the
// diagnostic line that whoever raises it writes to standard error.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "payload.hpp"

namespace tarvik_engine_host::host_notice {

struct HostNotice {
  using DetailValue = std::variant<double, std::string>;

  std::string code;
  std::vector<std::pair<std::string, DetailValue>> details;
  std::string message;
  std::string line;  // as a rule beginning "engine-host: "

  // Any thread: appends (key, number) to the details and returns the notice.
  static HostNotice detail_num(HostNotice notice, std::string key, double number);
  // Any thread: appends (key, text) to the details and returns the notice.
  static HostNotice detail_str(HostNotice notice, std::string key, std::string text);

  // The text form: the diagnostic line.
  const std::string& text() const { return line; }

  bool operator==(const HostNotice&) const = default;
};

// Any thread: {"code","message"[,"details"]}.
payload::Payload reason_payload(const HostNotice& notice);

// Any thread: {"type":"engine-notice","reason":reason_payload(notice)}.
payload::Payload notice_event(const HostNotice& notice);

}  // namespace tarvik_engine_host::host_notice
