/*
 * Turns each request taken from the loopback HTTP server into one answer, or hands it to the
 * service that will answer it. serve_assets pulls requests one by one and passes them to
 * route_request, which tries the upload and cache routes first and falls through to the embedded
 * web bundle. Refusals and asset answers take a header set chosen by page path, and the main page
 * policy is amended on its way out. That amendment is computed once and kept, so the engine host's
 * source has to be recorded before the first main-policy answer. A request is moved into whatever
 * answers it, so anything still needed from it is copied or read beforehand.
 */
#include "asset_server.hpp"

#include <cerrno>
#include <exception>
#include <mutex>
#include <string>

#include "diag.hpp"
#include "engine_host.hpp"
#include "range.hpp"
#include "shell_settings.hpp"
#include "shell_text.hpp"

namespace tarvik_desktop_lib::asset_server {

namespace {

using shell_text::ascii_iequal;

// A directive: its name, then each source preceded by one blank. A setting may list
// several sources separated by blanks; an empty one adds nothing.
std::string directive(std::string_view name, std::initializer_list<std::string_view> sources) {
  std::string out(name);
  for (std::string_view s : sources) {
    // Each pass cuts one word off the front of the source. Doubled or leading blanks give an empty
    // word that is skipped, so "a  b" adds " a b", and a source without a blank is taken whole
    // before the loop breaks.
    while (!s.empty()) {
      const auto blank = s.find(' ');
      const auto word = s.substr(0, blank);
      if (!word.empty()) {
        out += ' ';
        out += word;
      }
      if (blank == std::string_view::npos) break;
      s.remove_prefix(blank + 1);
    }
  }
  return out;
}

// Joins with "; " between directives only, so the policy has no trailing separator.
std::string policy(std::initializer_list<std::string> directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

namespace st = settings;

// The two captcha policies differ in connect-src alone: the solve page may also call the maker's
// API hosts, while the plain captcha page reaches just the captcha hosts.
std::string make_captcha_policy(bool solve) {
  const std::string connect = solve ? directive("connect-src", {st::kCaptchaHosts, st::kMakerApiHost, st::kMakerStagingApiHost})
                                    : directive("connect-src", {st::kCaptchaHosts});
  return policy({
      directive("default-src", {"'none'"}),
      directive("script-src", {"'self'", st::kCaptchaScriptHost, st::kCaptchaHosts, "'unsafe-inline'"}),
      directive("style-src", {"'unsafe-inline'"}),
      connect,
      directive("frame-src", {st::kCaptchaHosts}),
      directive("img-src", {st::kCaptchaHosts, "data:"}),
  });
}

std::string make_main_policy() {
  return policy({
      directive("default-src", {"'none'"}),
      directive("script-src",
                {"'self'", "blob:", "'unsafe-eval'", "'wasm-unsafe-eval'", st::kMakerCdnHost, st::kMakerStagingCdnHost}),
      directive("style-src", {"'self'", "'unsafe-inline'"}),
      directive("connect-src", {"'self'", "blob:", st::kMakerApiHost, st::kMakerStagingApiHost, st::kMakerCdnHost,
                                st::kMakerStagingCdnHost, st::kMakerSignInHost, st::kSignInDevHosts,
                                st::kMakerModelHost, st::kMusicHosts, st::kMusicUploadHost}),
      directive("img-src", {"'self'", "data:", "blob:", st::kSignInImageHost, st::kMusicHosts}),
      directive("font-src", {"'self'"}),
      directive("media-src", {"'self'", "blob:", "data:", st::kMusicHosts}),
      directive("worker-src", {"'self'", "blob:"}),
      directive("child-src", {"blob:"}),
      directive("frame-src", {"'self'"}),
      directive("object-src", {"'none'"}),
      directive("base-uri", {"'self'"}),
      directive("form-action", {"'self'"}),
      directive("frame-ancestors", {"'self'"}),
      directive("manifest-src", {"'self'"}),
  });
}

// The main set's require-corp and same-origin pair makes the page cross-origin isolated, which
// browsers demand for shared memory. The captcha sets turn both off, because require-corp would
// block third-party frames that do not opt in.
HeaderSet make_set(const std::string& csp, bool main) {
  return {{
      {"Content-Security-Policy", csp},
      {"Cross-Origin-Embedder-Policy", main ? "require-corp" : "unsafe-none"},
      {"Cross-Origin-Opener-Policy", main ? "same-origin" : "unsafe-none"},
      {"Permissions-Policy", "camera=(), geolocation=(), payment=(), microphone=(self)"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
  }};
}

void add_set(http::Response& response, const HeaderSet& set) {
  // The stored set keeps the unamended policy; each value passes through shell_header_value as it
  // is sent, so asset answers and refusals alike get the amended one.
  for (const auto& [name, value] : set) response.headers.push_back({std::string(name), shell_header_value(name, value)});
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts, since anything not a digit or a lower-case letter is
// computed as an upper-case one: 'F' gives 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Near misses of the captcha page's address. Their last segment has no dot, so without this test
// asset_route would answer them with the index page under the main header set.
bool is_captcha_path(std::string_view decoded) {
  return decoded == "/captcha" || decoded == "/captcha/" || decoded == "/captcha.html/";
}

// The views point into the given headers and are valid only as long as those are. Repeated headers
// are all kept, which lets callers refuse duplicates instead of picking one.
std::vector<std::string_view> values_of(const std::vector<http::Header>& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

// Consumes the request. The method is read first because the response is built from it, and `page`
// selects just the security headers, with none meaning the main set.
void refuse(http::Request request, std::uint16_t status, std::optional<std::string_view> page, bool bodiless_for_head) {
  const bool head = bodiless_for_head && request.is_head();
  request.respond(error_response(status, page, head));
}

}  // namespace

const std::string& captcha_policy() {
  static const std::string p = make_captcha_policy(false);
  return p;
}
const std::string& captcha_solve_policy() {
  static const std::string p = make_captcha_policy(true);
  return p;
}
const std::string& main_policy() {
  static const std::string p = make_main_policy();
  return p;
}

// All three sets are built on the first call and live as long as the process, so callers may keep
// the reference. An empty optional equals neither page and falls to the main set, and the
// comparison is exact, so a captcha path with a trailing slash would too.
const HeaderSet& headers_for(std::optional<std::string_view> page_path) {
  static const HeaderSet captcha = make_set(captcha_policy(), false);
  static const HeaderSet solve = make_set(captcha_solve_policy(), false);
  static const HeaderSet main = make_set(main_policy(), true);
  if (page_path == "/captcha-solve.html") return solve;
  if (page_path == "/captcha.html") return captcha;
  return main;
}

const std::string& amended_main_csp(std::string_view main) {
  static std::once_flag once;
  static std::string amended;
  std::call_once(once, [&] {
    std::string replacement = "connect-src ws://localhost:44631 ipc:";
    if (const auto source = engine_host::csp_source()) replacement += " " + *source;
    amended = std::string(main);
    if (const auto at = amended.find("connect-src"); at != std::string::npos) {
      amended.replace(at, std::string_view("connect-src").size(), replacement);
    }
  });
  return amended;
}

std::string shell_header_value(std::string_view name, std::string_view value) {
  // Recognises the main policy by content, as the header name is the same for all pages. The
  // captcha policies have no blob: or 'unsafe-eval' of their own after 'self', so they go out
  // unchanged.
  if (name == "Content-Security-Policy" && value.find("script-src 'self' blob: 'unsafe-eval'") != std::string_view::npos &&
      value.find("connect-src") != std::string_view::npos) {
    return amended_main_csp(value);
  }
  return std::string(value);
}

http::Response error_response(std::uint16_t status, std::optional<std::string_view> page_path, bool head) {
  http::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  add_set(r, headers_for(page_path));
  // A 204 answer may not carry a body, and the cache touch reports its success through this
  // function with that status.
  if (!head && status != 204) r.body = std::string(http::reason_phrase(status));
  return r;
}

void apply_asset_headers(http::Response& response, std::string_view mime, const HeaderSet& set) {
  response.headers.push_back({"Content-Type", std::string(mime)});
  response.headers.push_back({"Cache-Control", "no-store"});
  response.headers.push_back({"Accept-Ranges", "bytes"});
  add_set(response, set);
}

std::optional<std::string_view> range_header_value(const std::vector<http::Header>& headers) {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, "Range")) return std::string_view(h.value);
  }
  return std::nullopt;
}

void respond_asset(http::Request request, const embedded_assets::Asset& asset, const HeaderSet& set,
                   std::optional<std::string_view> range_value) {
  const std::uint64_t n = asset.bytes.size();
  // A HEAD request is treated as asking for the full asset, so it never gets 206 or 416 whatever
  // range value is passed.
  const auto decision = request.is_head() ? range::RangeDecision(range::Full{}) : range::decide_range(range_value, n);
  http::Response r;
  if (std::holds_alternative<range::Unsatisfiable>(decision)) {
    r.status = 416;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"Cache-Control", "no-store"},
                 {"Accept-Ranges", "bytes"},
                 {"Content-Range", "bytes */" + std::to_string(n)}};
    add_set(r, set);
    r.body = "Range Not Satisfiable";
  } else if (const auto* part = std::get_if<range::Partial>(&decision)) {
    r.status = 206;
    apply_asset_headers(r, asset.mime, set);
    // Both ends are inclusive. For the first hundred bytes of a 1000-byte asset, first is 0 and
    // last is 99: the header reads "bytes 0-99/1000" and the body takes 99 - 0 + 1 = 100 bytes.
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(part->first) + "-" + std::to_string(part->last) +
                                              "/" + std::to_string(n)});
    r.body = asset.bytes.substr(part->first, part->last - part->first + 1);
  } else {
    r.status = 200;
    apply_asset_headers(r, asset.mime, set);
    r.body = asset.bytes;
  }
  request.respond(std::move(r));
}

AssetLookup AssetLookup::embedded() {
  AssetLookup a;
  a.lookup = [](std::string_view key) { return embedded_assets::lookup(key); };
  a.has_key = [](std::string_view key) { return embedded_assets::contains(key); };
  // Taken once here, unlike the two calls above, which consult the bundle each time.
  a.keys_empty = embedded_assets::keys().empty();
  return a;
}

// An existing key wins. Otherwise a last segment without a dot counts as a page address of the web
// application: "/projects/42" gets the index page, while a missing "/js/app.js" is not found. Only
// the last segment counts, so "/v1.2/list" also gets the index.
AssetRoute asset_route(std::string_view decoded, const AssetLookup& assets) {
  const std::string_view key = decoded == "/" ? kIndexPage : decoded;
  if (assets.has_key(key)) return ServeKey{std::string(key)};
  if (!is_captcha_path(decoded)) {
    const auto slash = decoded.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? decoded : decoded.substr(slash + 1);
    if (last.find('.') == std::string_view::npos) return ServeIndex{};
  }
  // With no keys at all, absence from the key set proves nothing, so the key is passed on and the
  // caller's lookup decides whether it becomes a 404.
  if (!assets.keys_empty) return NotFound{};
  return ServeKey{std::string(key)};
}

std::expected<std::string, std::uint16_t> decode_asset_path(std::string_view p) {
  if (p.empty() || p.front() != '/') return std::unexpected(400);
  std::string decoded;
  decoded.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      decoded += p[i];
      continue;
    }
    // Both digits must lie inside the path: in "/a%4" the escape starts at 2 and 2 + 2 reaches the
    // size 4, so it is refused. "/%41" passes and yields 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= p.size() || !is_hex(p[i + 1]) || !is_hex(p[i + 2])) return std::unexpected(400);
    decoded += static_cast<char>(hex_value(p[i + 1]) * 16 + hex_value(p[i + 2]));
    i += 2;
  }
  // Checked after decoding, because escapes can spell bytes that do not form valid UTF-8.
  if (!shell_text::valid_utf8(decoded)) return std::unexpected(400);
  // These also run on the decoded text, so "/%2Fa" is caught as "//a". A "%" left over comes from
  // "%25"; refusing it means "%2541" can never be read as "%41" and decoded a second time further
  // on.
  if (decoded.find('\\') != std::string::npos || decoded.find("//") != std::string::npos ||
      decoded.find('%') != std::string::npos) {
    return std::unexpected(400);
  }
  // Walks the segments of the decoded path, so "%2e%2e" is refused like "..". The bound includes
  // the size itself: after a trailing slash the last piece is empty, which is allowed, and the
  // missing next slash ends the loop. Only whole segments match, so "/a..b" passes.
  for (std::size_t start = 0; start <= decoded.size();) {
    const auto slash = decoded.find('/', start);
    const std::string_view piece =
        std::string_view(decoded).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "." || piece == "..") return std::unexpected(403);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return decoded;
}

void handle_asset(http::Request request, std::string_view p, const AssetLookup& assets) {
  // Refusals of the path checks take their set from the undecoded path.
  const std::optional<std::string_view> raw_page =
      p.starts_with("/captcha") ? std::optional<std::string_view>("/captcha.html") : std::nullopt;
  const auto checked = decode_asset_path(p);
  if (!checked) return refuse(std::move(request), checked.error(), raw_page, true);
  const std::string& decoded = *checked;
  // Comes before the method check, so these paths answer 404 to any method, with the captcha
  // page's headers.
  if (is_captcha_path(decoded)) return refuse(std::move(request), 404, "/captcha.html", true);
  if (request.method() != "GET" && request.method() != "HEAD") {
    return refuse(std::move(request), 405, std::string_view(decoded), false);
  }
  // Chosen by the requested path, not by the key served, so an index fallback carries the main
  // set. The reference is to process-wide storage and outlives the request.
  const HeaderSet& set = headers_for(decoded);
  const auto range_value = request.method() == "GET" ? range_header_value(request.headers()) : std::nullopt;
  const AssetRoute route = asset_route(decoded, assets);
  std::string key;
  if (const auto* k = std::get_if<ServeKey>(&route)) {
    key = k->key;
  } else if (std::holds_alternative<ServeIndex>(route)) {
    key = kIndexPage;
  } else {
    return refuse(std::move(request), 404, std::string_view(decoded), true);
  }
  const auto asset = assets.lookup(key);
  // Still needed after routing: the index fallback is chosen without checking that the index
  // exists, and an empty key set lets any key through.
  if (!asset) return refuse(std::move(request), 404, std::string_view(decoded), true);
  // The range value points into the request's headers: copy it before the request moves.
  const std::optional<std::string> range_copy = range_value ? std::optional<std::string>(*range_value) : std::nullopt;
  respond_asset(std::move(request), *asset, set, range_copy);
}

// A page that reaches this loopback port under some other host name sends that name here and gets
// 421, so answering on a local address alone is not enough to be served.
std::optional<std::uint16_t> allowed_host(const std::vector<http::Header>& headers) {
  const auto hosts = values_of(headers, "Host");
  if (hosts.size() != 1) return 400;
  if (!ascii_iequal(hosts.front(), kExpectedHost)) return 421;
  return std::nullopt;
}

// Stricter than allowed_host: the host must match in exact case, so "LOCALHOST:44631" passes there
// and gets 421 here. The origin must be present once and equal the shell's own, which keeps other
// sites' pages from uploading. Two lengths are refused even when equal. Success with an empty
// inner value means no length was declared, which differs from an error.
std::expected<std::optional<std::uint64_t>, std::uint16_t> exact_upload_headers(
    const std::vector<http::Header>& headers) {
  const auto hosts = values_of(headers, "Host");
  const auto origins = values_of(headers, "Origin");
  const auto lengths = values_of(headers, "Content-Length");
  if (hosts.size() != 1) return std::unexpected(400);
  if (hosts.front() != kExpectedHost) return std::unexpected(421);
  if (origins.size() != 1 || origins.front() != kExpectedOrigin) return std::unexpected(403);
  if (lengths.size() >= 2) return std::unexpected(400);
  if (lengths.empty()) return std::optional<std::uint64_t>();
  const auto value = shell_text::parse_plus_digits(lengths.front());
  if (!value) return std::unexpected(400);
  return std::optional<std::uint64_t>(*value);
}

bool is_shell_origin(const url::Url& u) { return u.scheme == "http" && u.host == "localhost" && u.port == kPort; }

bool means_no_ipv6_loopback(int os_error) { return os_error == EADDRNOTAVAIL || os_error == EAFNOSUPPORT; }

// IPv4 is required; IPv6 may be absent but not taken by something else. When the second listener
// fails for another reason the error is returned and the server already bound goes out of scope,
// so no half-open server reaches the caller.
std::expected<http::Server, std::string> create_http_server_on(std::string_view address, std::uint16_t port,
                                                               std::optional<std::string_view> address6) {
  auto server = http::Server::bind(address, port);
  if (!server) {
    return std::unexpected("cannot start HTTP asset server on " + std::string(address) + ":" + std::to_string(port) +
                           ": " + server.error());
  }
  if (address6) {
    auto also = server->listen_also(*address6);
    if (!also && !means_no_ipv6_loopback(also.error().os_error)) {
      return std::unexpected("cannot start HTTP asset server on [" + std::string(*address6) +
                             "]:" + std::to_string(server->port()) + ": " + also.error().text);
    }
  }
  return std::move(*server);
}

std::expected<http::Server, std::string> create_http_server() {
  return create_http_server_on(kListenAddress, kPort, kListenAddress6);
}

void route_request(http::Request request, const AssetLookup& assets, const Services& services) {
  // A copy, because the views t, p and q below point into it and must stay valid after the request
  // has been moved to a handler. `headers` refers into the request itself and may be used only
  // before such a move.
  const std::string target = request.target();
  const std::string_view t(target);
  const std::string_view p = t.substr(0, t.find('?'));
  // Cuts at "#" as well as "?", while p cuts at "?" alone. "/ws/midi#a" therefore still reaches
  // the bridge through q, whereas p keeps the "#a" for the asset path.
  const std::string_view q = t.substr(0, t.find_first_of("?#"));
  const auto& headers = request.headers();

  if (p == "/file-save" || p.starts_with("/file-save/")) {
    if (request.method() != "PUT") return refuse(std::move(request), 405, std::nullopt, false);
    // A missing parser refuses like a bad target, with 400; only a missing queue gives 503. The
    // target is checked before the host and the upload headers, so a bad one is reported first.
    if (!services.file_save_target_ok || !services.file_save_target_ok(t)) {
      return refuse(std::move(request), 400, std::nullopt, false);
    }
    if (const auto status = allowed_host(headers)) return refuse(std::move(request), *status, std::nullopt, false);
    const auto declared = exact_upload_headers(headers);
    if (!declared) return refuse(std::move(request), declared.error(), std::nullopt, false);
    if (!services.offer_file_save) return refuse(std::move(request), 503, std::nullopt, false);
    // The offer takes the request away. Getting it back means it was not accepted and still needs
    // an answer, which is the 503; otherwise the queue's side owns it and nothing more may be done
    // here.
    if (auto back = services.offer_file_save(std::move(request), *declared)) {
      refuse(std::move(*back), 503, std::nullopt, false);
    }
    return;
  }

  // Only POST and PUT are claimed under this prefix; other methods go on to the host check and the
  // assets.
  if (request.method() == "POST" && p.starts_with("/audio-cache/")) {
    std::optional<std::uint16_t> verdict = allowed_host(headers);
    if (!verdict) {
      if (const auto d = exact_upload_headers(headers); !d) verdict = d.error();
    }
    // The header verdict is worked out first but held back, so a malformed path answers 400 even
    // when the host or origin is wrong too. The upload route below decides in the opposite order,
    // headers before path.
    const auto key = services.cache_touch_path ? services.cache_touch_path(p) : std::nullopt;
    if (!key) return refuse(std::move(request), 400, std::nullopt, false);
    if (verdict) return refuse(std::move(request), *verdict, std::nullopt, false);
    if (!services.cache_touch) return refuse(std::move(request), 503, std::nullopt, false);
    switch (services.cache_touch(*key)) {
      case TouchOutcome::Malformed: return refuse(std::move(request), 400, std::nullopt, false);
      case TouchOutcome::Missing: return refuse(std::move(request), 404, std::nullopt, false);
      case TouchOutcome::Failed: return refuse(std::move(request), 500, std::nullopt, false);
      case TouchOutcome::Touched: return refuse(std::move(request), 204, std::nullopt, false);
    }
    return;
  }

  if (request.method() == "PUT" && p.starts_with("/audio-cache/")) {
    if (const auto status = allowed_host(headers)) return refuse(std::move(request), *status, std::nullopt, false);
    const auto declared = exact_upload_headers(headers);
    if (!declared) return refuse(std::move(request), declared.error(), std::nullopt, false);
    auto key = services.cache_upload_path ? services.cache_upload_path(p) : std::nullopt;
    if (!key) return refuse(std::move(request), 400, std::nullopt, false);
    // The limit is 256 MiB and inclusive: 268435456 bytes pass and one more gives 413. An upload
    // without a declared length is not stopped here and goes to the dispatch with none.
    if (*declared && **declared > kMaxCacheUpload) return refuse(std::move(request), 413, std::nullopt, false);
    if (!services.cache_dispatch) return refuse(std::move(request), 503, std::nullopt, false);
    if (auto back = services.cache_dispatch(std::move(request), std::move(*key), *declared)) {
      refuse(std::move(*back), 503, std::nullopt, false);
    }
    return;
  }

  // The remaining routes share this host check, and from here refusals leave the body out for
  // HEAD.
  if (const auto status = allowed_host(headers)) return refuse(std::move(request), *status, std::nullopt, true);
  if (q == "/ws/midi") {
    // The MIDI bridge is set up with its own module; a process without it refuses.
    if (!services.handle_ws) return refuse(std::move(request), 503, std::nullopt, true);
    return services.handle_ws(std::move(request));
  }
  if (q == "/engine-host.json") {
    if (services.handle_status) return services.handle_status(std::move(request));
    return engine_host::handle_status(std::move(request));
  }
  handle_asset(std::move(request), p, assets);
}

void serve_assets(http::Server& server, const AssetLookup& assets, const Services& services) {
  // An empty result from next() ends the loop. Each request is routed before the next is taken, so
  // a handler that blocks holds up all later ones.
  while (auto request = server.next()) {
    // A failure while routing one request answers it 500 (the unwinding request does) and
    // ends nothing else.
    try {
      route_request(std::move(*request), assets, services);
    } catch (const std::exception& e) {
      tarvik_common::diag::write_line_limited(tarvik_common::diag::kShell, "request failed",
                                              std::string("request failed: ") + e.what());
    } catch (...) {
      tarvik_common::diag::write_line_limited(tarvik_common::diag::kShell, "request failed", "request failed");
    }
  }
}

}  // namespace tarvik_desktop_lib::asset_server
