// The local server's routing and asset answers over real sockets (exact request bytes),
// the range decision, the security header sets and the embedded bundle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "asset_server.hpp"
#include "embedded_assets.hpp"
#include "range.hpp"
#include "shell_settings.hpp"
#include "worker_queue.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
namespace as = tarvik_desktop_lib::asset_server;
namespace ea = tarvik_desktop_lib::embedded_assets;
namespace rg = tarvik_desktop_lib::range;
namespace http = tarvik_platform::http;

const fs::path kBundle = TARVIK_BUNDLE_DIR;

// Reads the file byte for byte in binary mode. A path that cannot be opened gives an empty string,
// just as an empty file does.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends one request and reads the whole answer (the request asks to close).
std::string exchange(std::uint16_t port, const std::string& request) {
  // The close-on-exec flag keeps this socket out of child processes such as those `popen` starts
  // in this test program.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  pollfd p{fd, POLLIN, 0};
  // The five seconds count afresh for each chunk, so a slow but steady answer is read whole, while
  // a silent server ends the loop with what has arrived so far. A close by the peer also wakes
  // `poll`; `recv` then gives 0 and the loop ends. This is why requests have to carry `Connection:
  // close`.
  while (::poll(&p, 1, 5000) > 0) {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Without a CRLF, `find` gives `npos` and the whole text comes back, so an empty answer yields an
// empty status line and fails the comparison.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// Returns the raw bytes after the first blank line. No transfer coding is undone here, so the
// comparisons hold only for a body sent as it is.
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}
// Matches the header name with its exact letter case. The CRLF in front and the colon and space
// behind keep a name from matching inside another name, and they also rule out the status line.
std::string header_of(const std::string& answer, const std::string& name) {
  const auto head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  // The 4 is two characters of CRLF before the name plus the colon and space after it.
  const auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// The Host line names port 44631 although the tests listen on an ephemeral port, because the
// dispatcher compares Host with the fixed value and not with the port it is bound to. `extra` must
// consist of whole lines, each with its own CRLF, or it would run into the `Connection` line.
std::string get(const std::string& target, const std::string& method = "GET", const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost:44631\r\n" + extra + "Connection: close\r\n\r\n";
}

// The dispatcher on an ephemeral port with the embedded bundle and scripted services.
class Dispatch : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so these tests don't depend on 44631 being free. The
  // services are filled in before the dispatcher thread starts, since that thread calls them as
  // soon as a request arrives.
  void SetUp() override {
    auto s = as::create_http_server_on("127.0.0.1", 0);
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    // The prefix `/file-save/` has 11 characters and the token 43, so a target must be exactly 54
    // long. Adding `?x=1` breaks both the length and the character test, and the route then
    // answers 400.
    services_.file_save_target_ok = [](std::string_view t) {
      return t.starts_with("/file-save/") && t.size() == 11 + 43 && t.find_first_of("?#") == std::string_view::npos;
    };
    // Giving the request back means that it was not taken, which the dispatcher turns into 503. An
    // empty optional means that the callee now owns the request and answers it.
    services_.offer_file_save = [this](http::Request r, std::optional<std::uint64_t> declared) {
      if (file_save_full_) return std::optional<http::Request>(std::move(r));
      r.respond(http::Response::text(201, "queued " + (declared ? std::to_string(*declared) : "none")));
      return std::optional<http::Request>();
    };
    // Cuts off the route prefix by length without comparing it, so `p` must be at least that long:
    // `substr` throws for a start past the end. The result is the key between prefix and suffix,
    // or nothing if the shape is wrong.
    const auto key_of = [](std::string_view p, std::string_view suffix) -> std::optional<std::string> {
      std::string_view rest = p.substr(std::string_view("/audio-cache/").size());
      if (!rest.ends_with(suffix)) return std::nullopt;
      rest.remove_suffix(suffix.size());
      // 71 is 7 characters for `sha256:` plus 64 for the digest. The digest characters themselves
      // are not checked in this scripted version. With an empty suffix a touch path still carries
      // `/touch`, comes to 77 characters and is turned down.
      if (rest.size() != 71 || !rest.starts_with("sha256:")) return std::nullopt;
      return std::string(rest);
    };
    services_.cache_touch_path = [key_of](std::string_view p) { return key_of(p, "/touch"); };
    services_.cache_upload_path = [key_of](std::string_view p) { return key_of(p, ""); };
    // The last character of the key picks the outcome, so a test can ask for a missing entry
    // without any store: `kKey` ends in `a` and counts as touched, a key ending in `0` gives 404.
    services_.cache_touch = [](const std::string& key) {
      return key.ends_with("0") ? as::TouchOutcome::Missing : as::TouchOutcome::Touched;
    };
    // Answers from the declared length alone and never reads the body, so a test can declare a
    // huge upload without sending a byte of it.
    services_.cache_dispatch = [](http::Request r, std::string, std::optional<std::uint64_t> declared) {
      r.respond(http::Response::text(201, "dispatched " + std::to_string(declared.value_or(0))));
      return std::optional<http::Request>();
    };
    services_.handle_ws = [](http::Request r) { r.respond(http::Response::text(200, "ws " + r.target())); };
    // The `?throw` target raises an exception on the dispatcher thread itself, as this handler
    // runs there and not on a worker.
    services_.handle_status = [](http::Request r) {
      if (r.target().ends_with("?throw")) throw std::runtime_error("status failed");
      r.respond(http::Response::text(200, "status " + r.target()));
    };
    dispatcher_ = std::thread([this] { as::serve_assets(server_, assets_, services_); });
  }
  // The server has to stop first, because that is what lets `serve_assets` return; joining before
  // it would wait for ever. The `joinable` check covers a failed `SetUp`, after which the
  // framework still runs `TearDown` though no thread was started.
  void TearDown() override {
    server_.stop();
    if (dispatcher_.joinable()) dispatcher_.join();
  }
  std::string send(const std::string& request) { return exchange(server_.port(), request); }

  http::Server server_;
  as::AssetLookup assets_ = as::AssetLookup::embedded();
  // The dispatcher sees later changes to this object, so a test may swap or clear a service
  // between two requests. Do so only when the previous answer has been read in full.
  as::Services services_;
  // Read by the file save service on each offer; setting it stands for a full queue.
  bool file_save_full_ = false;
  std::thread dispatcher_;
};

// Has the 71 characters that `key_of` asks for and ends in `a`, so touching it succeeds.
const std::string kKey = "sha256:" + std::string(64, 'a');
const std::string kToken(43, 'T');

// Checks both directions: each file on disk must be found with equal bytes, and the number of keys
// must match the number of files, so an embedded leftover that is no longer in the folder fails as
// well.
TEST(EmbeddedBundle, EveryFileIsEmbeddedExactlyWithItsMimeAndScriptHash) {
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kBundle)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // `generic_string` gives forward slashes, the form the embedded keys use. A file
    // `assets/1000.bin` becomes `/assets/1000.bin`.
    const std::string key = "/" + fs::relative(e.path(), kBundle).generic_string();
    const auto asset = ea::lookup(key);
    ASSERT_TRUE(asset.has_value()) << key;
    EXPECT_EQ(asset->bytes, slurp(e.path())) << key;
  }
  EXPECT_EQ(ea::keys().size(), files);
  // Lookup takes exact keys only. Mapping `/` to the entry page is the dispatcher's work, not the
  // bundle's.
  EXPECT_FALSE(ea::lookup("/").has_value());
  EXPECT_FALSE(ea::lookup("/index.htm").has_value());
  EXPECT_EQ(ea::lookup("/index.html")->mime, "text/html");
  EXPECT_EQ(ea::lookup("/sw.js")->mime, "text/javascript");
  EXPECT_EQ(ea::lookup("/assets/tiny.wasm")->mime, "application/wasm");
  EXPECT_EQ(ea::lookup("/assets/1000.bin")->mime, "application/octet-stream");
  EXPECT_EQ(ea::lookup("/assets/\xC3\xBC.txt")->mime, "text/plain");
  // An empty file is still an asset: the lookup finds it and its bytes are empty, unlike a missing
  // key, which gives no value.
  EXPECT_EQ(ea::lookup("/assets/empty.bin")->bytes, "");

  std::vector<std::string> expected;
  // Works out the expected hashes with the `openssl` command instead of the project's own code, so
  // a mistake in the embedding cannot confirm itself.
  for (const auto& e : fs::recursive_directory_iterator(kBundle)) {
    if (e.path().extension() != ".js" && e.path().extension() != ".mjs") continue;
    FILE* p = ::popen(("openssl dgst -sha256 -binary '" + e.path().string() + "' | openssl base64 -A").c_str(), "r");
    char buf[128] = {};
    // `-A` prints the base64 text on one line without a newline, so the buffer can be quoted as it
    // is.
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    expected.push_back("'sha256-" + std::string(buf) + "'");
  }
  const auto hashes = ea::script_hashes();
  std::vector<std::string> got(hashes.begin(), hashes.end());
  // Neither the directory walk nor the embedded list promises this order, so both sides are sorted
  // before they are compared.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  // A SHA-256 digest has 32 bytes and so 44 base64 characters. With `sha256-` (7) and the two
  // quotes that makes 53.
  for (const auto& h : got) EXPECT_EQ(h.size(), 53u);
}

TEST(RangeDecision, HeaderValuesOnAThousandBytesAndOnNone) {
  using D = rg::RangeDecision;
  struct Case {
    std::optional<std::string> value;
    std::uint64_t n;
    D expected;
  };
  // Both ends of a partial range are inclusive. A header that cannot be read as one byte range is
  // ignored and gives the full file: another unit, a capital B, a list of ranges, or a number too
  // large for 64 bits. One that reads well but selects nothing is unsatisfiable, like `5-4` or a
  // start at 1000 of 1000 bytes. Ends past the file are cut: `500-5000` becomes 500 to 999, and
  // the last 5000 bytes become 0 to 999. For a file of length 0 no range can be met.
  const std::vector<Case> cases = {
      {std::nullopt, 1000, rg::Full{}},
      {"bytes=0-99", 1000, rg::Partial{0, 99}},
      {"bytes=900-", 1000, rg::Partial{900, 999}},
      {"bytes=-100", 1000, rg::Partial{900, 999}},
      {"bytes=-5000", 1000, rg::Partial{0, 999}},
      {"bytes=500-5000", 1000, rg::Partial{500, 999}},
      {"bytes=1000-", 1000, rg::Unsatisfiable{}},
      {"bytes=5-4", 1000, rg::Unsatisfiable{}},
      {"bytes=-0", 1000, rg::Unsatisfiable{}},
      {"bytes=0-1,5-6", 1000, rg::Full{}},
      {"items=0-1", 1000, rg::Full{}},
      {"Bytes=0-1", 1000, rg::Full{}},
      {"bytes=x-1", 1000, rg::Full{}},
      {"bytes=-", 1000, rg::Full{}},
      {"bytes=", 1000, rg::Full{}},
      {"bytes=+1-+2", 1000, rg::Partial{1, 2}},
      {"bytes=--1", 1000, rg::Full{}},
      {"bytes=0-99999999999999999999", 1000, rg::Full{}},
      {" \tbytes= 0 - 99 \xE3\x80\x80", 1000, rg::Partial{0, 99}},
      {"bytes=0-", 0, rg::Unsatisfiable{}},
      {"bytes=-1", 0, rg::Unsatisfiable{}},
      {"bytes=0-0", 0, rg::Unsatisfiable{}},
      {"bytes=999-999", 1000, rg::Partial{999, 999}},
  };
  for (const auto& c : cases) {
    // The view points into the string held by `c`, which outlives the call.
    EXPECT_EQ(rg::decide_range(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, c.n), c.expected)
        << c.value.value_or("<none>");
  }
}

TEST(SecurityHeaders, PoliciesFromTheBuildSettingsAndTheErrorForm) {
  namespace st = tarvik_desktop_lib::settings;
  const std::string s(st::kCaptchaHosts);
  EXPECT_EQ(as::captcha_policy(), "default-src 'none'; script-src 'self' " + std::string(st::kCaptchaScriptHost) + " " +
                                      s + " 'unsafe-inline'; style-src 'unsafe-inline'; connect-src " + s +
                                      "; frame-src " + s + "; img-src " + s + " data:");
  // The separators on both sides make this a match of the whole directive, so an additional source
  // at either end would fail.
  EXPECT_NE(as::captcha_solve_policy().find("; connect-src " + s + " " + std::string(st::kMakerApiHost) + " " +
                                            std::string(st::kMakerStagingApiHost) + "; "),
            std::string::npos);
  // `rfind` with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(as::main_policy().rfind("default-src 'none'; script-src 'self' blob: 'unsafe-eval' 'wasm-unsafe-eval' ", 0),
            0u);
  EXPECT_NE(as::main_policy().find("; connect-src 'self' blob: " + std::string(st::kMakerApiHost) + " "),
            std::string::npos);
  EXPECT_TRUE(as::main_policy().ends_with(
      "; font-src 'self'; media-src 'self' blob: data: " + std::string(st::kMusicHosts) +
      "; worker-src 'self' blob:; child-src blob:; frame-src 'self'; object-src 'none'; base-uri 'self'; "
      "form-action 'self'; frame-ancestors 'self'; manifest-src 'self'"));

  // The last argument asks for an answer without a body, as HEAD needs; a 405 with it set is empty
  // further down. A 204 has no body either way.
  const auto r = as::error_response(404, std::nullopt, false);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found");
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  // Pins the order as well as the names. The checks by index that follow rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control", "Content-Security-Policy",
                                             "Cross-Origin-Embedder-Policy", "Cross-Origin-Opener-Policy",
                                             "Permissions-Policy", "Referrer-Policy", "X-Content-Type-Options",
                                             "X-Frame-Options"}));
  EXPECT_EQ(r.headers[0].value, "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers[1].value, "no-store");
  // No engine host in this process: the amended policy has the two loopback sources only.
  EXPECT_EQ(r.headers[2].value, as::amended_main_csp(as::main_policy()));
  std::string expected = as::main_policy();
  // 11 is the length of `connect-src`. The directive name is replaced by itself plus the two
  // sources, which therefore stand ahead of the sources already listed.
  expected.replace(expected.find("connect-src"), 11, "connect-src ws://localhost:44631 ipc:");
  EXPECT_EQ(r.headers[2].value, expected);
  EXPECT_EQ(r.headers[3].value, "require-corp");
  EXPECT_EQ(r.headers[4].value, "same-origin");
  EXPECT_EQ(r.headers[5].value, "camera=(), geolocation=(), payment=(), microphone=(self)");
  EXPECT_EQ(r.headers[6].value, "strict-origin-when-cross-origin");
  EXPECT_EQ(r.headers[7].value, "nosniff");
  EXPECT_EQ(r.headers[8].value, "SAMEORIGIN");
  EXPECT_EQ(as::error_response(405, std::nullopt, true).body, "");
  EXPECT_EQ(as::error_response(204, std::nullopt, false).body, "");
  // The captcha pages have header sets of their own, and the policy is the first entry of the set.
  EXPECT_EQ(as::headers_for("/captcha.html")[0].second, as::captcha_policy());
  EXPECT_EQ(as::headers_for("/captcha-solve.html")[1].second, "unsafe-none");
  // Neither call changes the policy: the main one passes through under the lower-case header name,
  // and the captcha one under the usual spelling.
  EXPECT_EQ(as::shell_header_value("content-security-policy", as::main_policy()), as::main_policy());
  EXPECT_EQ(as::shell_header_value("Content-Security-Policy", as::captcha_policy()), as::captcha_policy());
}

// Scheme and host are compared without regard to letter case, but the host must be the name
// `localhost`, not its address, and the port must be 44631. An address without a port means port
// 80 for http and fails just as the explicit `:80` does.
TEST(ShellOrigin, ParsedAddresses) {
  for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"http://localhost:44631/x", true},
           {"HTTP://LocalHost:44631", true},
           {"http://127.0.0.1:44631/x", false},
           {"https://localhost:44631/x", false},
           {"http://localhost/x", false},
           {"http://localhost:80/x", false},
           {"http://localhost:44632/", false},
       }) {
    const auto u = tarvik_desktop_lib::url::parse(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(as::is_shell_origin(*u), expected) << text;
  }
}

TEST_F(Dispatch, AssetPathsAndTheirHeaderSets) {
  const std::string index = slurp(kBundle / "index.html");
  struct Case {
    std::string request;
    std::string status;
    std::string coep;  // "require-corp" for the main set, "unsafe-none" for the captcha sets
    std::string body;  // "<index>" for the entry page
  };
  // Paths are decoded once and then judged. `%2e%2e` becomes the segment `..` and gives 403, while
  // `a%2e%2e` is only a name ending in dots and gets the entry page. `a%252e` decodes to `a%2e`,
  // which still holds a percent sign, and gives 400. Unknown paths get the entry page, but under
  // `/assets/` they give 404. The captcha header set follows the path even when the answer is an
  // error, as for `/captcha/../x`.
  const std::vector<Case> cases = {
      {get("/"), "200 OK", "require-corp", "<index>"},
      {get("/editor/project/42"), "200 OK", "require-corp", "<index>"},
      {get("/settings?x=1"), "200 OK", "require-corp", "<index>"},
      {get("/engine-host.json/"), "200 OK", "require-corp", "<index>"},
      {get("/assets/missing.js"), "404 Not Found", "require-corp", "Not Found"},
      {get("/captcha"), "404 Not Found", "unsafe-none", "Not Found"},
      {get("/captcha/"), "404 Not Found", "unsafe-none", "Not Found"},
      {get("/captcha.html/"), "404 Not Found", "unsafe-none", "Not Found"},
      {get("/captcha", "POST"), "404 Not Found", "unsafe-none", "Not Found"},
      {get("/captcha.html"), "200 OK", "unsafe-none", slurp(kBundle / "captcha.html")},
      {get("/captcha-solve.html"), "200 OK", "unsafe-none", slurp(kBundle / "captcha-solve.html")},
      {get("/a%2e%2e/x"), "200 OK", "require-corp", "<index>"},
      {get("/%2e%2e/x"), "403 Forbidden", "require-corp", "Forbidden"},
      {get("/a/./b"), "403 Forbidden", "require-corp", "Forbidden"},
      {get("/captcha/../x"), "403 Forbidden", "unsafe-none", "Forbidden"},
      {get("/a%2Fb"), "200 OK", "require-corp", "<index>"},
      {get("/a%252e"), "400 Bad Request", "require-corp", "Bad Request"},
      {get("/a%2"), "400 Bad Request", "require-corp", "Bad Request"},
      {get("/a%zz"), "400 Bad Request", "require-corp", "Bad Request"},
      {get("/a%5cb"), "400 Bad Request", "require-corp", "Bad Request"},
      {get("//x"), "400 Bad Request", "require-corp", "Bad Request"},
      {get("/%ff"), "400 Bad Request", "require-corp", "Bad Request"},
      {get("*"), "400 Bad Request", "require-corp", "Bad Request"},
      {get("/assets/%C3%BC.txt"), "200 OK", "require-corp", slurp(kBundle / "assets/\xC3\xBC.txt")},
      {get("/assets/a+b.txt"), "200 OK", "require-corp", slurp(kBundle / "assets/a+b.txt")},
      {get("/index.html", "POST", "Content-Length: 0\r\n"), "405 Method Not Allowed", "require-corp",
       "Method Not Allowed"},
      {get("/assets/missing.js", "HEAD"), "404 Not Found", "require-corp", ""},
      {get("/a%2", "HEAD"), "400 Bad Request", "require-corp", ""},
  };
  for (const auto& c : cases) {
    const std::string a = send(c.request);
    // The request line serves as the label of a failed case.
    const std::string what = c.request.substr(0, c.request.find('\r'));
    EXPECT_EQ(status_line(a), "HTTP/1.1 " + c.status) << what;
    EXPECT_EQ(header_of(a, "Cross-Origin-Embedder-Policy"), c.coep) << what;
    EXPECT_EQ(body_of(a), c.body == "<index>" ? index : c.body) << what;
    // Applies to successes and errors alike.
    EXPECT_EQ(header_of(a, "Cache-Control"), "no-store") << what;
  }
  const std::string wasm = send(get("/assets/tiny.wasm"));
  EXPECT_EQ(header_of(wasm, "Content-Type"), "application/wasm");
  EXPECT_EQ(header_of(wasm, "Accept-Ranges"), "bytes");
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one and be empty.
  EXPECT_EQ(body_of(wasm), std::string("\0asm\x01\0\0\0", 8));
}

TEST_F(Dispatch, RangesOverHttp) {
  const std::string file = slurp(kBundle / "assets/1000.bin");
  struct Case {
    std::string range;
    std::string status;
    std::string content_range;
    std::size_t first, count;
  };
  // `first` and `count` cut the expected bytes out of the file: `900-` on 1000 bytes starts at 900
  // and has 100 bytes. The last row shows an ignored header, with a plain 200, no `Content-Range`
  // and the whole file.
  const std::vector<Case> cases = {
      {"bytes=0-99", "206 Partial Content", "bytes 0-99/1000", 0, 100},
      {"bytes=900-", "206 Partial Content", "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", "206 Partial Content", "bytes 0-999/1000", 0, 1000},
      {"bytes=1000-", "416 Range Not Satisfiable", "bytes */1000", 0, 0},
      {"Bytes=0-1", "200 OK", "<none>", 0, 1000},
  };
  for (const auto& c : cases) {
    const std::string a = send(get("/assets/1000.bin", "GET", "Range: " + c.range + "\r\n"));
    EXPECT_EQ(status_line(a), "HTTP/1.1 " + c.status) << c.range;
    EXPECT_EQ(header_of(a, "Content-Range"), c.content_range) << c.range;
    // A 416 carries a text body in place of file bytes, so its type is plain text and not that of
    // the asset. Its `Content-Range` gives only the total size.
    if (c.status.starts_with("416")) {
      EXPECT_EQ(body_of(a), "Range Not Satisfiable");
      EXPECT_EQ(header_of(a, "Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(body_of(a), file.substr(c.first, c.count)) << c.range;
    }
  }
  // Even the first byte lies past the end of an empty file, so an open range from 0 is refused
  // with a total of 0.
  const std::string empty = send(get("/assets/empty.bin", "GET", "Range: bytes=0-\r\n"));
  EXPECT_EQ(status_line(empty), "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_EQ(header_of(empty, "Content-Range"), "bytes */0");
  // A range is ignored for HEAD: the status stays 200 and the length is that of the whole file.
  const std::string head = send(get("/index.html", "HEAD", "Range: bytes=0-9\r\n"));
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(slurp(kBundle / "index.html").size()));
  EXPECT_EQ(body_of(head), "");
}

TEST_F(Dispatch, HostChecksAndRouteOrder) {
  const std::string body(10, 'x');
  // Adds no Host line of its own, so a case can leave out or misspell the headers under test.
  // `headers` must end with CRLF.
  auto put = [&](const std::string& target, const std::string& headers) {
    return "PUT " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
  };
  // The Host and Origin that the write routes accept. Cases change one part of it at a time.
  const std::string good = "Host: localhost:44631\r\nOrigin: http://localhost:44631\r\n";
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  // Several rows break a rule to show which check answers first. A malformed touch key with a
  // foreign origin gives 400, so the key is judged before the origin; with a well-formed key the
  // same origin gives 403. `LOCALHOST` passes for a GET under `/ws/`, but the upload routes want
  // the exact spelling and give 421. The query or fragment stays in the target that a handler
  // receives.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "400 Bad Request", "Bad Request"},
      {"GET / HTTP/1.1\r\nHost: localhost:44631\r\nHost: localhost:44631\r\nConnection: close\r\n\r\n",
       "400 Bad Request", "Bad Request"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:44631\r\nConnection: close\r\n\r\n", "421 Misdirected Request",
       "Misdirected Request"},
      {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:44631\r\nConnection: close\r\n\r\n", "421 Misdirected Request", ""},
      {"GET /ws/midi?x HTTP/1.1\r\nHost: LOCALHOST:44631\r\nConnection: close\r\n\r\n", "200 OK", "ws /ws/midi?x"},
      {get("/engine-host.json#x", "POST"), "200 OK", "status /engine-host.json#x"},
      {get("/file-save/" + kToken), "405 Method Not Allowed", "Method Not Allowed"},
      {get("/file-save/" + kToken, "HEAD"), "405 Method Not Allowed", ""},
      {put("/file-save/" + kToken + "?x=1", good), "400 Bad Request", "Bad Request"},
      {put("/file-save/" + kToken, "Host: localhost:44631\r\n"), "403 Forbidden", "Forbidden"},
      {put("/file-save/" + kToken, "Host: LOCALHOST:44631\r\nOrigin: http://localhost:44631\r\n"),
       "421 Misdirected Request", "Misdirected Request"},
      {put("/file-save/" + kToken, good + "Content-Length: 12a\r\n"), "400 Bad Request", "Bad Request"},
      {put("/file-save/" + kToken, good + "Content-Length: 0\r\n"), "201 Created", "queued 0"},
      {put("/audio-cache/" + kKey, good + "Content-Length: 0\r\n"), "201 Created", "dispatched 0"},
      {put("/audio-cache/" + kKey, "Host: LOCALHOST:44631\r\nOrigin: http://localhost:44631\r\n"),
       "421 Misdirected Request", "Misdirected Request"},
      {put("/audio-cache/sha256:x", good), "400 Bad Request", "Bad Request"},
      {"POST /audio-cache/sha256:x/touch HTTP/1.1\r\nHost: localhost:44631\r\nOrigin: http://evil\r\n"
       "Connection: close\r\n\r\n",
       "400 Bad Request", "Bad Request"},
      {"POST /audio-cache/" + kKey + "/touch HTTP/1.1\r\nHost: localhost:44631\r\nOrigin: http://evil\r\n"
       "Connection: close\r\n\r\n",
       "403 Forbidden", "Forbidden"},
      {"POST /audio-cache/" + kKey + "/touch HTTP/1.1\r\n" + good + "Connection: close\r\n\r\n", "204 No Content", ""},
      {"POST /audio-cache/sha256:" + std::string(63, 'a') + "0/touch HTTP/1.1\r\n" + good + "Connection: close\r\n\r\n",
       "404 Not Found", "Not Found"},
      {get("/audio-cache/" + kKey + ".wav"), "404 Not Found", "Not Found"},
  };
  for (const auto& c : cases) {
    const std::string a = send(c.request);
    const std::string what = c.request.substr(0, c.request.find('\r'));
    EXPECT_EQ(status_line(a), "HTTP/1.1 " + c.status) << what;
    EXPECT_EQ(body_of(a), c.body) << what;
  }
}

TEST_F(Dispatch, CacheLimitsAndAbsentServices) {
  const std::string good = "Host: localhost:44631\r\nOrigin: http://localhost:44631\r\n";
  auto put = [&](const std::string& length) {
    return "PUT /audio-cache/" + kKey + " HTTP/1.1\r\n" + good + "Content-Length: " + length +
           "\r\nConnection: close\r\n\r\n";
  };
  // 268,435,456 is queued (the scripted worker answers without reading); one more is
  // refused before any queue, also without a cache.
  EXPECT_EQ(status_line(send(put("268435456"))), "HTTP/1.1 201 Created");
  // The limit is 256 MiB, 256 * 1024 * 1024 bytes, and the declared length alone decides. No body
  // is sent in this test.
  EXPECT_EQ(status_line(send(put("268435457"))), "HTTP/1.1 413 Payload Too Large");
  // An empty function stands for a service that is not there. The dispatcher is idle at this
  // point, since both earlier answers have been read.
  services_.cache_dispatch = nullptr;
  services_.cache_touch = nullptr;
  file_save_full_ = true;
  EXPECT_EQ(status_line(send(put("268435457"))), "HTTP/1.1 413 Payload Too Large");
  // A length within the limit gets as far as the absent cache and so gives 503, where the larger
  // one before it was stopped at the size check.
  EXPECT_EQ(status_line(send(put("5"))), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(status_line(send("POST /audio-cache/" + kKey + "/touch HTTP/1.1\r\n" + good + "Connection: close\r\n\r\n")),
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(status_line(send("PUT /file-save/" + kToken + " HTTP/1.1\r\n" + good + "Connection: close\r\n\r\n")),
            "HTTP/1.1 503 Service Unavailable");
}

TEST_F(Dispatch, AFailureWhileServingOneRequestAnswersIt500AndNothingElse) {
  // On the dispatcher thread.
  const std::string failed = send(get("/engine-host.json?throw"));
  EXPECT_EQ(status_line(failed), "HTTP/1.1 500 Internal Server Error") << failed;
  // The client gets the fixed status text; the message of the exception does not reach it.
  EXPECT_EQ(body_of(failed), "Internal Server Error");
  EXPECT_EQ(status_line(send(get("/engine-host.json"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(send(get("/index.html"))), "HTTP/1.1 200 OK");
  // On a worker: the worker goes on with the next job.
  const auto sender = tarvik_desktop_lib::worker_queue::spawn<http::Request>(4, 1, [](http::Request r) {
    if (r.target().ends_with("?throw")) throw std::runtime_error("worker failed");
    r.respond(http::Response::text(200, "worked"));
  });
  // The lambda keeps its own copy of the sender, because `services_` outlives this test body and
  // its local variables.
  services_.handle_ws = [sender](http::Request r) { (void)sender.try_push(std::move(r)); };
  EXPECT_EQ(status_line(send(get("/ws/midi?throw"))), "HTTP/1.1 500 Internal Server Error");
  // An answer here shows that the exception ended only its own job and not the worker.
  const std::string next = send(get("/ws/midi"));
  EXPECT_EQ(status_line(next), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(next), "worked");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace

namespace {
namespace TARVIK_UNITY_ID {

TEST(CreateHttpServer, APortInUseGivesTheStartupText) {
  // Hold 44631 (unless another process already does); the shell's server cannot bind it.
  auto holder = tarvik_platform::http::Server::bind("127.0.0.1", as::kPort);
  // Unlike the fixture, this uses the fixed port, so it has to fail whether the holder above or
  // another process owns that port.
  const auto server = as::create_http_server();
  ASSERT_FALSE(server.has_value());
  EXPECT_TRUE(server.error().starts_with("cannot start HTTP asset server on 127.0.0.1:44631: ")) << server.error();
  // The exact system text is compared only when this test holds the port itself; otherwise the
  // prefix check has to do.
  if (holder) {
    EXPECT_EQ(server.error(), "cannot start HTTP asset server on 127.0.0.1:44631: Address already in use");
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
