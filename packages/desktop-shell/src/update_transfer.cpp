/*
 * Runs one blocking https GET per call with libcurl and hands the body to a writer piece by piece.
 * Both public functions share the same transfer routine: one collects the body in memory and does
 * its own counting, the other passes the pieces to the caller's function and lets the sink count.
 * The sink travels through libcurl as an opaque pointer, and its flags carry the reason for a stop
 * back past libcurl, which itself reports just a write error.
 */
#include "update_transfer.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "update_manifest.hpp"

namespace tarvik_desktop_lib::update_transfer {

namespace {

std::unexpected<TransferError> fail(std::string text) { return std::unexpected(TransferError{std::move(text)}); }

bool curl_ready() {
  // The function-local static runs the global initialisation once even when threads arrive
  // together, and its result is kept: after a failure, later transfers fail too.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Lives on the caller's stack for the duration of one transfer. It holds a pointer to the writer,
// which must therefore outlive the transfer as well.
struct Sink {
  const std::function<bool(std::span<const std::uint8_t>)>* write;
  std::uint64_t max_bytes = 0;  // 0: the writer counts itself
  std::uint64_t received = 0;
  bool stopped = false;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // A body without a declared length is counted as it comes.
  if (sink->max_bytes > 0 && n > sink->max_bytes - sink->received) {
    sink->too_large = true;
    // A return value other than the size offered makes libcurl abort the transfer.
    return 0;
  }
  if (!(*sink->write)({reinterpret_cast<const std::uint8_t*>(data), n})) {
    sink->stopped = true;
    return 0;
  }
  sink->received += n;
  return n;
}

// Adds the extra authorities to the context's store, which already holds the system's.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::filesystem::path*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // Failing here aborts the connection, so an unreadable authority file is reported instead of
  // being silently ignored.
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

std::expected<std::uint64_t, TransferError> get(std::string_view address, Sink& sink, std::uint64_t max_bytes,
                                                const TransferOptions& options) {
  // Nothing is sent to an address that is not https.
  if (!update_manifest::is_https_address(address)) return fail("not an https address: " + std::string(address));
  if (!curl_ready()) return fail("libcurl cannot be initialised");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("libcurl cannot be initialised");
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  const std::string url(address);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have their own protocol list; without it a redirect could leave https, since the
  // check above sees only the first address.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which matters because transfers may run on
  // any thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Turns HTTP statuses of 400 and above into failures; otherwise an error page would arrive as
  // the body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // libcurl takes 0 as no time limit, so a zero or negative deadline is raised to 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(options.deadline.count(), 1)));
  // A transfer that stalls (under 1 byte/s for a minute) ends as a failure.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tar.vik updater");
  // Lets libcurl refuse a declared length over the limit before the body is read.
  if (max_bytes > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  // Declared outside the branch because libcurl keeps only its address and the callback reads it
  // during the transfer.
  std::filesystem::path ca;
  if (options.extra_ca_file) {
    ca = *options.extra_ca_file;
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ca);
  }
  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return sink.received;
  // The sink's flag is tested as well, since a body that outgrew the limit while arriving ends
  // with a write error code.
  if (code == CURLE_FILESIZE_EXCEEDED || sink.too_large) {
    return fail("larger than " + std::to_string(max_bytes) + " bytes");
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return fail("not finished within " + std::to_string(options.deadline.count() / 1000) + " s");
  }
  if (sink.stopped) return fail("transfer stopped");
  return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
}

}  // namespace

std::expected<std::string, TransferError> fetch(std::string_view address, std::size_t max_bytes,
                                                const TransferOptions& options) {
  std::string body;
  bool too_large = false;
  const std::function<bool(std::span<const std::uint8_t>)> write = [&](std::span<const std::uint8_t> bytes) {
    // The body never exceeds max_bytes, so the subtraction cannot wrap.
    if (bytes.size() > max_bytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  };
  // The sink's own limit stays 0, because the writer above already counts.
  Sink sink{&write};
  auto got = get(address, sink, max_bytes, options);
  // Tested before the transfer's result, which would describe this refusal merely as a stopped
  // transfer.
  if (too_large) return fail("larger than " + std::to_string(max_bytes) + " bytes");
  if (!got) return std::unexpected(got.error());
  return body;
}

std::expected<std::uint64_t, TransferError> stream(std::string_view address, std::uint64_t max_bytes,
                                                   const std::function<bool(std::span<const std::uint8_t>)>& sink,
                                                   const TransferOptions& options) {
  Sink s{&sink, max_bytes};
  return get(address, s, max_bytes, options);
}

}  // namespace tarvik_desktop_lib::update_transfer
