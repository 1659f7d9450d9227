/*
 * Builds notices and turns them into the event object sent to the page. Details are gathered on a
 * HostNotice first, then notice_event wraps the result of reason_payload.
 */
#include "host_notice.hpp"

namespace tarvik_engine_host::host_notice {

using payload::Object;
using payload::Payload;

HostNotice HostNotice::detail_num(HostNotice notice, std::string key, double number) {
  notice.details.emplace_back(std::move(key), number);
  return notice;
}

HostNotice HostNotice::detail_str(HostNotice notice, std::string key, std::string text) {
  notice.details.emplace_back(std::move(key), std::move(text));
  return notice;
}

// Details keep their insertion order, and repeated keys are not merged here. With no details the
// key is left out rather than sent empty.
Payload reason_payload(const HostNotice& notice) {
  Payload out = Payload::object({{"code", notice.code}, {"message", notice.message}});
  if (!notice.details.empty()) {
    Object details;
    for (const auto& [key, value] : notice.details) {
      details.push_back({key, std::visit([](const auto& v) { return Payload(v); }, value)});
    }
    out.push("details", Payload(std::move(details)));
  }
  return out;
}

Payload notice_event(const HostNotice& notice) {
  return Payload::object({{"type", "engine-notice"}, {"reason", reason_payload(notice)}});
}

}  // namespace tarvik_engine_host::host_notice
