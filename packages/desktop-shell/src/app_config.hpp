// The shell's application configuration, fixed at build time: identity, the framework
// protocol's headers, the embedded bundle's script hashes, icons, the packaged engine
// host, the updater settings and the permission tables, with the permission decision
// every IPC invocation passes before its handler runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url.hpp"

namespace tarvik_desktop_lib::app_config {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Any thread: a semantic version ("MAJOR.MINOR.PATCH" with optional "-pre" and "+build";
// no leading zeros in the numbers), or none.
std::optional<SemVer> parse_semver(std::string_view text);

inline constexpr std::string_view kProductName = "tar.vik";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kIdentifier = "com.tarvik.desktop";
inline constexpr std::string_view kPackageName = "tarvik-desktop";
inline constexpr std::string_view kPackageDisplayName = "tar.vik";
inline constexpr std::string_view kPackageAuthors = "tar.vik";
inline constexpr std::string_view kPackageDescription = "tar.vik macOS desktop shell";
inline constexpr std::string_view kExternalBinary = "binaries/tarvik-engine-host";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kRemotePattern = "http://localhost:44631/*";

// The icon files, in order. The shell's own icons are solid #0D1321 squares made for
// this project.
inline constexpr std::array<std::string_view, 5> kIconFiles = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
inline constexpr std::size_t kDefaultIconSide = 32;
inline constexpr std::array<std::uint8_t, 4> kIconColour = {0x0D, 0x13, 0x21, 0xFF};

struct Permission {
  std::string_view name;
  std::vector<std::string_view> allow;
  std::vector<std::string_view> deny;
};

enum class Context { Local, Remote };

struct Grant {
  std::string_view window;            // window label pattern
  Context context;
  std::string_view remote_pattern;    // for Context::Remote
};

struct CapabilityEntry {
  std::string_view command;
  bool scoped;                        // only "plugin:opener|open_url"
  std::array<Grant, 2> grants;
};

// The invoking page: a page of the framework's own protocol, or a remote URL.
struct Invoker {
  std::string_view window_label;
  Context context;
  std::string page_url;               // for Context::Remote: the page's current URL
};

struct AppConfig {
  std::string_view product_name = kProductName;
  SemVer version;
  std::string_view identifier = kIdentifier;
  std::vector<std::string_view> windows;  // empty: the setup step creates "main"
  std::vector<std::pair<std::string_view, std::string_view>> protocol_headers;
  std::vector<std::string_view> script_hashes;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32 x 4 bytes
  std::vector<std::string_view> updater_endpoints;
  std::string_view updater_pubkey;
  std::vector<Permission> app_acl;       // "__app-acl__"
  std::vector<CapabilityEntry> capability;
};

// Context thread: the complete configuration (constant; cannot fail).
AppConfig make_app_config();

// Any thread: the resolved capability, exactly eight commands with two grants each.
const std::vector<CapabilityEntry>& resolved_capability();

// Any thread: true when `command` may run for `invoker`: the key is in the table, a grant
// matches the window label and the page's context.
bool is_permitted(std::string_view command, const Invoker& invoker);

// Any thread: the opener's scope 1: true only for the maker's web site address itself
// (same scheme, host and port; no user information; path "/"; no query or fragment).
bool opener_url_allowed(std::string_view url_text);

// Any thread: true when the parsed `url` matches "http://localhost:44631/*".
bool matches_remote_pattern(const url::Url& url);

}  // namespace tarvik_desktop_lib::app_config
