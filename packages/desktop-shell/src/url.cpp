/*
 * Splits an address into scheme, user information, host, port, path, query and fragment in a
 * single pass from left to right. Web schemes get the full treatment; others keep everything after
 * the colon as path, query and fragment. Only the scheme and host are lowercased, and percent
 * escapes and dot segments stay as written, so callers compare the path as raw text.
 */
#include "url.hpp"

namespace tarvik_desktop_lib::url {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

bool Url::special() const { return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss"; }

std::optional<Url> parse(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Tabs and line breaks are dropped wherever they stand, before any splitting, so they cannot
  // hide a delimiter.
  std::string input;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  Url url;
  const auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; digits, "+", "-" and "." are allowed from the second
    // on.
    if (!(alpha || (i > 0 && other))) return std::nullopt;
    url.scheme += lower(c);
  }
  std::string rest = input.substr(colon + 1);
  // The fragment is cut first, because a "?" after "#" belongs to it: "/a#b?c" gives path "/a",
  // fragment "b?c" and no query.
  auto take_fragment_and_query = [&](std::string& s) {
    if (const auto hash = s.find('#'); hash != std::string::npos) {
      url.fragment = s.substr(hash + 1);
      s.resize(hash);
    }
    if (const auto q = s.find('?'); q != std::string::npos) {
      url.query = s.substr(q + 1);
      s.resize(q);
    }
  };
  if (!url.special()) {
    take_fragment_and_query(rest);
    url.path = rest;
    return url;
  }
  // Done before the host is cut out, so a backslash ends it just as a slash does.
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // Any number of slashes may follow the colon, including none.
  std::size_t start = 0;
  while (start < rest.size() && rest[start] == '/') ++start;
  const auto end = rest.find_first_of("/?#", start);
  std::string authority = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
  // The last "@" separates the host, so "a@b@c" gives username "a@b" and host "c".
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto sep = userinfo.find(':');
    url.username = userinfo.substr(0, sep);
    if (sep != std::string::npos) url.password = userinfo.substr(sep + 1);
  }
  std::string host = authority;
  std::string port_text;
  // A bracketed IPv6 host contains colons itself, so its port is looked for only after the "]".
  // The brackets stay in the host.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    port_text = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port_text.empty()) {
      if (port_text.front() != ':') return std::nullopt;
      port_text.erase(0, 1);
    }
  } else if (const auto c = host.rfind(':'); c != std::string::npos) {
    port_text = host.substr(c + 1);
    host.resize(c);
  }
  if (host.empty()) return std::nullopt;
  for (char& c : host) c = lower(c);
  url.host = host;
  if (!port_text.empty()) {
    std::uint32_t value = 0;
    for (const char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the value never grows beyond 655359 and cannot overflow.
      if (value > 65535) return std::nullopt;
    }
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  take_fragment_and_query(tail);
  url.path = tail.empty() ? "/" : tail;
  return url;
}

}  // namespace tarvik_desktop_lib::url
