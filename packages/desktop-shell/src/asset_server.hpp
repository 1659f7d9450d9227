// The shell's local HTTP server: request routing on the one dispatcher thread, the
// embedded web application's answers, the three security header sets and the page
// policy amended once with the engine host's WebSocket source.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "embedded_assets.hpp"
#include "http_server.hpp"
#include "url.hpp"

namespace tarvik_desktop_lib::asset_server {

namespace http = tarvik_platform::http;

inline constexpr std::string_view kListenAddress = "127.0.0.1";
// The IPv6 loopback is the shell's too: "localhost" resolves to ::1 first, so a socket
// another local user held there would receive the main window's requests.
inline constexpr std::string_view kListenAddress6 = "::1";
inline constexpr std::uint16_t kPort = 44631;
inline constexpr std::string_view kExpectedHost = "localhost:44631";
inline constexpr std::string_view kExpectedOrigin = "http://localhost:44631";
inline constexpr std::uint64_t kMaxCacheUpload = 268'435'456;
inline constexpr std::string_view kIndexPage = "/index.html";

// Seven (name, value) pairs, always sent in this order.
using HeaderSet = std::array<std::pair<std::string_view, std::string>, 7>;

// Any thread: the three policies, built from the build's host settings.
const std::string& captcha_policy();
const std::string& captcha_solve_policy();
const std::string& main_policy();

// Any thread: "/captcha-solve.html" gives the captcha-solve set, "/captcha.html" the
// captcha set, every other path (and none) the main set.
const HeaderSet& headers_for(std::optional<std::string_view> page_path);

// Any thread: the main policy with its first "connect-src" replaced by "connect-src
// ws://localhost:44631 ipc:" and the engine host's source when one is recorded; computed
// by the first call and fixed for the life of the process.
const std::string& amended_main_csp(std::string_view main);

// Any thread: the value to send for a header: the amended main policy for the main
// policy, the value itself otherwise.
std::string shell_header_value(std::string_view name, std::string_view value);

// Any thread: a refusal: the reason phrase as body (none for HEAD or 204), the plain-text
// and no-store headers, then the security set of `page_path` (main when none).
http::Response error_response(std::uint16_t status, std::optional<std::string_view> page_path, bool head);

// Any thread: adds the asset answer headers in order.
void apply_asset_headers(http::Response& response, std::string_view mime, const HeaderSet& set);

// Any thread: the value of the first "Range" header (name in any case), or none.
std::optional<std::string_view> range_header_value(const std::vector<http::Header>& headers);

// Dispatcher thread: answers 200, 206 or 416 (HEAD: the full answer's head, no range).
void respond_asset(http::Request request, const embedded_assets::Asset& asset, const HeaderSet& set,
                   std::optional<std::string_view> range_value);

struct ServeKey {
  std::string key;
};
struct ServeIndex {};
struct NotFound {};
using AssetRoute = std::variant<ServeKey, ServeIndex, NotFound>;

// The embedded-asset lookup and its key set, as the dispatcher holds them.
struct AssetLookup {
  std::function<std::optional<embedded_assets::Asset>(std::string_view)> lookup;
  std::function<bool(std::string_view)> has_key;
  bool keys_empty = false;
  // The embedded bundle of this build.
  static AssetLookup embedded();
};

// Any thread: where a decoded path is served from.
AssetRoute asset_route(std::string_view decoded, const AssetLookup& assets);

// Any thread: the asset branch's path checks: the percent-decoded path, or 400 (empty,
// not absolute, a bad escape, not UTF-8, a backslash, "//" or an encoded "%") or 403 (a
// "." or ".." segment).
std::expected<std::string, std::uint16_t> decode_asset_path(std::string_view p);

// Dispatcher thread: the asset branch for path `p` (the target before its first "?").
void handle_asset(http::Request request, std::string_view p, const AssetLookup& assets);

// Any thread: none when exactly one "Host" header equals "localhost:44631" ignoring ASCII
// case; else 400 (no Host or several) or 421 (another value).
std::optional<std::uint16_t> allowed_host(const std::vector<http::Header>& headers);

// Any thread: the upload routes' header rules: the declared length (none when absent), or
// the refusal status 400, 403 or 421.
std::expected<std::optional<std::uint64_t>, std::uint16_t> exact_upload_headers(
    const std::vector<http::Header>& headers);

// Any thread: true for http://localhost:44631 (port given explicitly).
bool is_shell_origin(const url::Url& url);

// Setup thread: binds 127.0.0.1:44631 and [::1]:44631 (IPv6 only), both served through
// the one queue. The error text is "cannot start HTTP asset server on 127.0.0.1:44631: "
// or "cannot start HTTP asset server on [::1]:44631: " and the system's text; a taken
// [::1]:44631 is such a failure. Only a machine without an IPv6 loopback (no ::1 address,
// or no IPv6 at all) is served on 127.0.0.1 alone.
std::expected<http::Server, std::string> create_http_server();
// Tests: the same on other addresses and port (`address6` none: IPv4 alone).
std::expected<http::Server, std::string> create_http_server_on(std::string_view address, std::uint16_t port,
                                                               std::optional<std::string_view> address6 = {});
// Any thread: true for the errors of an IPv6 loopback listener that mean the machine has
// none (EADDRNOTAVAIL, EAFNOSUPPORT).
bool means_no_ipv6_loopback(int os_error);

// Results of the audio cache's touch.
enum class TouchOutcome { Malformed, Missing, Failed, Touched };

// What the dispatcher owns besides the server and the assets. Each service is a set of
// calls into its module; an empty call means the service does not exist in this process
// (the audio cache when it could not be set up).
struct Services {
  // File save: the target parser (true when the whole target yields a save token) and
  // the non-blocking offer to the file-save queue (gives the request back when the queue
  // is full or closed).
  std::function<bool(std::string_view target)> file_save_target_ok;
  std::function<std::optional<http::Request>(http::Request, std::optional<std::uint64_t>)> offer_file_save;
  // Audio cache: the touch and upload path parsers (the key, or none), the touch itself
  // (none when there is no cache) and the upload dispatch (none when there is no queue;
  // gives the request back when the queue is full or closed).
  std::function<std::optional<std::string>(std::string_view p)> cache_touch_path;
  std::function<std::optional<std::string>(std::string_view p)> cache_upload_path;
  std::function<TouchOutcome(const std::string& key)> cache_touch;
  std::function<std::optional<http::Request>(http::Request, std::string key, std::optional<std::uint64_t>)>
      cache_dispatch;
  // The MIDI bridge's upgrade handler.
  std::function<void(http::Request)> handle_ws;
  // The engine host's status route.
  std::function<void(http::Request)> handle_status;
};

// Dispatcher thread: routes one request (file save, cache touch, cache upload, then the
// host check, "/ws/midi", "/engine-host.json" and the assets).
void route_request(http::Request request, const AssetLookup& assets, const Services& services);

// Dispatcher thread: takes requests one at a time until the server stops.
void serve_assets(http::Server& server, const AssetLookup& assets, const Services& services);

}  // namespace tarvik_desktop_lib::asset_server
