/*
 * The code parses version numbers, decides which page may call which command, and gathers the
 * shell's fixed settings into one AppConfig. A single static table drives the permissions:
 * is_permitted searches it for each call, and make_app_config copies it into the configuration.
 * Remote pages must also have an address that matches exactly. Links for the opener go through a
 * separate check against the maker's site.
 */
#include "app_config.hpp"

#include "embedded_assets.hpp"
#include "shell_settings.hpp"

namespace tarvik_desktop_lib::app_config {

namespace {

// Reads one part of a version: digits only, with no leading zero, so "0" passes and "01" does not.
// An empty part is refused.
std::optional<std::uint64_t> number(std::string_view t) {
  if (t.empty() || (t.size() > 1 && t[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : t) {
    // The limit is tested before multiplying, so v * 10 + 9 still fits and the sum cannot wrap.
    // The largest value accepted is 18446744073709551609.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Checks dot-separated identifiers, none of them empty, so "a..b" and "a." fail. With numeric_rule
// an all-digit part may not start with a zero: "01" is refused, while "01a" and "0" pass.
bool identifiers_ok(std::string_view t, bool numeric_rule) {
  if (t.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = t.find('.', start);
    const auto part = t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (const char c : part) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') digits = false;
    }
    if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

constexpr Grant grant_local{kMainWindow, Context::Local, {}};
constexpr Grant grant_remote{kMainWindow, Context::Remote, kRemotePattern};

}  // namespace

// The text is cut from the back. The build goes first because it may contain a dash: in
// "1.2.3+a-b" a search for the dash first would find a false pre-release. "1.2.3-rc-1+b7" gives
// build "b7", then pre-release "rc-1" from the first dash, then 1.2.3.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers_ok(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!identifiers_ok(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto a = number(text.substr(0, d1)), b = number(text.substr(d1 + 1, d2 - d1 - 1)), c = number(text.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  return v;
}

// Each command has one entry, and that must stay so, because is_permitted stops at the first entry
// with a matching name. The table is static, so the returned reference stays valid.
const std::vector<CapabilityEntry>& resolved_capability() {
  static const std::vector<CapabilityEntry> table = {
      {"begin_file_save", false, {grant_local, grant_remote}},
      {"plugin:opener|open_url", true, {grant_local, grant_remote}},
      {"plugin:process|restart", false, {grant_local, grant_remote}},
      {"plugin:updater|check", false, {grant_local, grant_remote}},
      {"plugin:updater|download", false, {grant_local, grant_remote}},
      {"plugin:updater|install", false, {grant_local, grant_remote}},
      {"plugin:window|internal_toggle_maximize", false, {grant_local, grant_remote}},
      {"plugin:window|start_dragging", false, {grant_local, grant_remote}},
  };
  return table;
}

// The path is not looked at, so every page of this origin matches. Another scheme, host or port,
// or a user name or password, does not.
bool matches_remote_pattern(const url::Url& u) {
  return u.scheme == "http" && u.host == "localhost" && u.port == 44631 && u.username.empty() && u.password.empty();
}

// The answer is no unless a grant fits the window label, the context and, for a remote page, the
// address. An unknown command and a page address that cannot be parsed are both refused.
bool is_permitted(std::string_view command, const Invoker& invoker) {
  for (const auto& entry : resolved_capability()) {
    if (entry.command != command) continue;
    for (const auto& g : entry.grants) {
      if (g.window != invoker.window_label) continue;
      if (g.context != invoker.context) continue;
      // The local context is the framework's own protocol, which the Linux shell never
      // serves: its grant is kept for the table's sake and matches such a page only.
      if (g.context == Context::Local) return true;
      const auto page = url::parse(invoker.page_url);
      if (page && matches_remote_pattern(*page)) return true;
    }
    return false;
  }
  return false;
}

// Both addresses go through the same parser, so they are compared part by part and not as text.
// Only the root page passes: a longer path, a query, a fragment or a user name is refused even on
// the right host.
bool opener_url_allowed(std::string_view url_text) {
  const auto site = url::parse(settings::kMakerSite);
  const auto u = url::parse(url_text);
  if (!site || !u) return false;
  return u->scheme == site->scheme && u->host == site->host && u->port == site->port && u->username.empty() &&
         u->password.empty() && u->path == "/" && !u->query && !u->fragment;
}

AppConfig make_app_config() {
  AppConfig c;
  // The result is used unchecked, so kVersion must be a text that parse_semver accepts.
  c.version = *parse_semver(kVersion);
  c.protocol_headers = {{"Cross-Origin-Embedder-Policy", "require-corp"}, {"Cross-Origin-Opener-Policy", "same-origin"}};
  c.script_hashes = embedded_assets::script_hashes();
  // The icon is one colour repeated for every pixel of a square, with four bytes reserved for
  // each.
  c.default_icon_rgba.reserve(kDefaultIconSide * kDefaultIconSide * 4);
  for (std::size_t i = 0; i < kDefaultIconSide * kDefaultIconSide; ++i) {
    c.default_icon_rgba.insert(c.default_icon_rgba.end(), kIconColour.begin(), kIconColour.end());
  }
  c.updater_endpoints = {settings::kUpdateEndpoint};
  c.updater_pubkey = settings::kUpdatePublicKey;
  c.app_acl = {{"allow-begin-file-save", {"begin_file_save"}, {}}, {"deny-begin-file-save", {}, {"begin_file_save"}}};
  c.capability = resolved_capability();
  return c;
}

}  // namespace tarvik_desktop_lib::app_config
