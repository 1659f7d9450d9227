// The opening handshake (RFC 6455 section 4). HTTP heads are parsed with Boost.Beast's
// parser; responses and requests are small enough to be written by hand.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connection_state.hpp"
#include "websocket.hpp"

namespace tarvik_platform::websocket {
namespace http = boost::beast::http;

namespace {

// Fixed by RFC 6455: both sides must append exactly this text to the key, or the accept values
// differ.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bounds the HTTP head on both sides and, for a client, the body of a refusal as well.
constexpr std::size_t kHeadLimit = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative values, which a plain char
           // above 0x7F may have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// True when the comma-separated header value lists `token` (letter case ignored).
bool has_token(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive", the second trims " Upgrade"
  // and matches "upgrade". Whole items are compared, so "upgrade2" would not match, and an empty
  // value lists nothing.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Each started group of 3 bytes gives 4 characters: 16 bytes become 24 and a 20-byte digest
// becomes 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
// terminator.
std::string base64(const std::uint8_t* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A client key must be the base64 form of 16 bytes (24 characters ending in "==").
bool valid_client_key(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") {
    return false;
  }
  // EVP_DecodeBlock counts padding as decoded bytes, so 24 characters give 18 and not 16; the "=="
  // test above is what pins the real size to 16. A character outside the alphabet makes it return
  // -1.
  unsigned char out[24];
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18;
}

// Builds the response bytes for both outcomes. A 101 gets neither length nor body, since whatever
// follows its blank line is read as WebSocket frames. Other statuses get both, along with
// "Connection: close", because the stream ends after them; callers should therefore not add those
// two headers themselves.
std::string serialize(const Response& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " ";
  out += std::string_view(http::obsolete_reason(static_cast<http::status>(r.status)));
  out += "\r\n";
  for (const auto& h : r.headers) {
    out += h.name + ": " + h.value + "\r\n";
  }
  if (r.status != 101) {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
  }
  out += "\r\n";
  if (r.status != 101) {
    out += r.body;
  }
  return out;
}

Response plain_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

// Receives more bytes into the connection's read buffer, honouring the deadline.
std::expected<void, Error> receive_more(Connection::State& s,
                                        const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  // New bytes are appended at rend and nothing is moved to the front here, so all input of the
  // handshake has to fit into rbuf. With the default buffer of 131,072 bytes the parser's limit of
  // 16,384 is reached first; with a smaller buffer this check may be.
  if (s.rend == s.rbuf.size()) {
    return std::unexpected(Error::handshake("HTTP head too large"));
  }
  for (;;) {
    if (deadline) {
      // The timeout is computed anew before each recv from a fixed end time, so a peer that sends
      // one byte at a time cannot stretch the handshake. Rounding up keeps a remainder below 1 µs
      // from counting as expired.
      const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::unexpected(Error::timeout());
      }
      if (auto r = s.out.socket.set_read_timeout(left); !r) {
        return std::unexpected(r.error());
      }
    }
    ssize_t n = ::recv(s.out.socket.fd(), s.rbuf.data() + s.rend, s.rbuf.size() - s.rend, 0);
    if (n > 0) {
      s.rend += static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) {
      return std::unexpected(Error::eof());
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (deadline) {
        continue;  // the loop checks the deadline
      }
      return std::unexpected(Error::timeout());
    }
    return std::unexpected(Error::io(errno, "recv"));
  }
}

// Feeds the unread bytes to `parser` until its head is complete; consumes the head.
template <class Parser>
std::expected<void, Error> read_head(Connection::State& s, Parser& parser,
                                     const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  // Without eager mode the parser stops at the end of the head and leaves the bytes behind it
  // unconsumed. They stay in rbuf[rpos, rend), where the first frames or a refusal's body are
  // picked up later.
  parser.eager(false);
  parser.header_limit(kHeadLimit);
  for (;;) {
    if (s.rend > s.rpos) {
      boost::beast::error_code ec;
      // The parser may consume only part of what it is given. The rest stays in the buffer and is
      // offered again together with newly received bytes, so need_more is no failure.
      const std::size_t used = parser.put(boost::asio::const_buffer(s.rbuf.data() + s.rpos, s.rend - s.rpos), ec);
      s.rpos += used;
      if (parser.is_header_done()) {
        return {};
      }
      if (ec && ec != http::error::need_more) {
        return std::unexpected(Error::handshake("malformed HTTP head: " + ec.message()));
      }
    }
    if (auto r = receive_more(s, deadline); !r) {
      return r;
    }
  }
}

}  // namespace

// The server sends this value and the client computes it again to compare. The key is hashed as
// its base64 text, not decoded first; the 20-byte digest gives 28 characters.
std::string accept_key(std::string_view client_key) {
  std::string input(client_key);
  input += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

// Returns null when no header has the name. The pointer refers into `headers`, so adding or
// removing entries may invalidate it.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) {
      return &h.value;
    }
  }
  return nullptr;
}

std::expected<Connection, Error> Connection::accept(Socket socket, const Settings& settings,
                                                    const RequestCallback& inspect,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The state owns the socket from here on, so each early return below closes it by destroying the
  // state. Only success hands the state over to a Connection.
  auto state = std::make_unique<State>(std::move(socket), Role::Server, settings);
  State& s = *state;
  // Sends the refusal, then drains and closes. A failed send is ignored because the handshake has
  // failed either way; the returned error carries the status and body that were meant for the
  // peer.
  auto refuse = [&](const Response& response, std::string why) -> std::unexpected<Error> {
    const std::string bytes = serialize(response);
    (void)detail::send_bytes(s.out.socket.fd(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    s.out.socket.close_gracefully();
    return std::unexpected(Error::handshake(std::move(why), response.status, response.body));
  };

  http::request_parser<http::empty_body> parser;
  if (auto r = read_head(s, parser, deadline); !r) {
    // Only a malformed or oversized head is answered with 400. After a timeout, end of stream or
    // socket error no response is attempted.
    if (r.error().kind() == Error::Kind::Handshake) {
      return refuse(plain_response(400, "bad request"), r.error().message());
    }
    return std::unexpected(r.error());
  }
  // receive_more left a short timeout on the socket, which would otherwise make later frame reads
  // time out.
  if (deadline) {
    (void)s.out.socket.set_read_timeout(std::nullopt);
  }
  const auto& head = parser.get();
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  // Names and values are copied, as the parser's fields are views into its own storage. The list
  // must be complete before the lookups below take pointers into it.
  for (const auto& field : head) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }

  const std::string* upgrade = request.header("Upgrade");
  const std::string* connection = request.header("Connection");
  const std::string* version = request.header("Sec-WebSocket-Version");
  const std::string* key = request.header("Sec-WebSocket-Key");
  // Beast gives the HTTP version as major times ten plus minor, so 11 is HTTP/1.1. The null tests
  // come before each dereference and must stay in that order.
  if (head.method() != http::verb::get || head.version() < 11 || upgrade == nullptr ||
      !has_token(*upgrade, "websocket") || connection == nullptr || !has_token(*connection, "upgrade") ||
      key == nullptr || !valid_client_key(*key)) {
    return refuse(plain_response(400, "not a WebSocket upgrade"), "not a WebSocket upgrade request");
  }
  // Checked apart from the other conditions so that the peer gets 426 and learns the supported
  // version from the added header.
  if (version == nullptr || *version != "13") {
    Response r = plain_response(426, "unsupported WebSocket version");
    r.headers.push_back({"Sec-WebSocket-Version", "13"});
    return refuse(r, "unsupported WebSocket version");
  }
  // A Content-Length of 0 is accepted. Body bytes would otherwise remain in the buffer and be
  // taken for the first frame.
  if (parser.content_length() && *parser.content_length() > 0) {
    return refuse(plain_response(400, "upgrade request with a body"), "upgrade request with a body");
  }

  Response prepared;
  prepared.status = 101;
  prepared.headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept_key(*key)}};
  // The callback sees only requests that passed the checks above. Its result replaces the prepared
  // response entirely, so it has to keep the Upgrade, Connection and Sec-WebSocket-Accept headers
  // it was given.
  if (inspect) {
    auto decided = inspect(request, prepared);
    if (!decided) {
      return refuse(decided.error(), "handshake refused");
    }
    prepared = std::move(*decided);
  }
  const std::string bytes = serialize(prepared);
  if (auto r = detail::send_bytes(s.out.socket.fd(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      !r) {
    return std::unexpected(r.error());
  }
  return Connection(std::move(state));
}

std::expected<Connection, Error> Connection::connect(Socket socket, const Settings& settings, std::string_view target,
                                                     const std::vector<Header>& extra_headers) {
  auto state = std::make_unique<State>(std::move(socket), Role::Client, settings);
  State& s = *state;
  // 16 random bytes give the 24-character key that the server side demands; the key is kept to
  // check the answer against.
  std::uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return std::unexpected(Error::handshake("no random bytes for the key"));
  }
  const std::string key = base64(nonce, sizeof nonce);
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& h : extra_headers) {
    request += h.name + ": " + h.value + "\r\n";
  }
  request += "\r\n";
  if (auto r =
          detail::send_bytes(s.out.socket.fd(), reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
      !r) {
    return std::unexpected(r.error());
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(kHeadLimit);
  // No deadline is passed, so waiting for the response is limited only by a receive timeout
  // already set on the socket.
  if (auto r = read_head(s, parser, std::nullopt); !r) {
    return std::unexpected(r.error());
  }
  const auto status = static_cast<unsigned>(parser.get().result_int());
  if (status != 101) {
    // Read the refusal's body as far as the peer sends it.
    parser.eager(true);
    // Bytes that arrived with the head are parsed before more are received, otherwise this could
    // wait for a body that is already in the buffer.
    while (!parser.is_done()) {
      if (s.rend > s.rpos) {
        boost::beast::error_code ec;
        s.rpos += parser.put(boost::asio::const_buffer(s.rbuf.data() + s.rpos, s.rend - s.rpos), ec);
        if (ec && ec != http::error::need_more) {
          break;
        }
        if (parser.is_done()) {
          break;
        }
      }
      // An end of stream, a timeout or a full buffer all end the reading. put_eof completes a body
      // that is delimited by the end of the stream, and its error is ignored since a partial body
      // is still worth reporting.
      if (!receive_more(s, std::nullopt)) {
        boost::beast::error_code ignored;
        parser.put_eof(ignored);
        break;
      }
    }
    return std::unexpected(
        Error::handshake("handshake refused with status " + std::to_string(status), status, parser.get().body()));
  }
  const auto& head = parser.get();
  auto accept = head.find("Sec-WebSocket-Accept");
  auto upgrade = head.find(http::field::upgrade);
  auto view = [](boost::beast::string_view v) { return std::string_view(v.data(), v.size()); };
  // A matching accept value shows that the server processed this very key and did not replay an
  // older or unrelated response. The end() tests guard the dereferences after them.
  if (accept == head.end() || view(accept->value()) != accept_key(key) || upgrade == head.end() ||
      !has_token(view(upgrade->value()), "websocket")) {
    return std::unexpected(Error::handshake("invalid handshake response", status));
  }
  return Connection(std::move(state));
}

}  // namespace tarvik_platform::websocket
