/*
 * Turns a cache key into the bytes of the entry it names, or a typed refusal. The checks run from
 * cheap to costly: key syntax, path status, location inside the root, status of the opened
 * descriptor, size, and last the hash of the bytes read. The path checks come before the open and
 * the descriptor is checked again after it, since the path may change in between. open_verified
 * wraps this sequence with the source limit and folds its failure kinds into the smaller set that
 * has reason codes.
 */
#include "audio_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>
#include <limits>

#include "text.hpp"

namespace tarvik_engine_host::audio_cache {

namespace {

using tarvik_common::text::os_error;

constexpr std::string_view key_prefix = "sha256:";
constexpr std::size_t digest_digits = 64;
// Upper bound for one read call while an entry is loaded; the hash itself is taken over the whole
// buffer afterwards.
constexpr std::size_t hash_read_size = 65'536;

CacheFailure failure(CacheFailureKind kind, std::string text) {
  return CacheFailure{kind, std::move(text)};
}

// Writes the high four bits first, so byte 0x0a becomes "0a". The digits must be lower case,
// because the result is compared as text with the digits of the key.
std::string lower_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

// Lets a unique_ptr free the digest context on every return path.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Whether two paths name the same location, compared component by component.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->native() != ib->native()) return false;
  }
  // Both paths must end together; otherwise one is only the beginning of the other, as with /a/b
  // and /a/b/c.
  return ia == a.end() && ib == b.end();
}

}  // namespace

CacheFile& CacheFile::operator=(CacheFile&& other) noexcept {
  // Moving an object onto itself must not close its own descriptor. In the other case the old
  // descriptor is closed before the new one is taken, and the source is left at -1 so that its
  // destructor closes nothing.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CacheFile::~CacheFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, int> CacheFile::read(std::span<std::byte> out) const noexcept {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // Only an interrupted call is repeated. A short count is returned as it is, so a caller that
    // needs a full buffer has to loop.
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::uint64_t, int> CacheFile::seek(std::uint64_t offset) const noexcept {
  // off_t is signed, so a larger offset would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(EINVAL);
  }
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(at);
}

std::string_view SourceCacheFailure::reason_code() const {
  switch (kind) {
    case SourceCacheFailureKind::Malformed:
      return "malformed-data";
    case SourceCacheFailureKind::Unavailable:
      return "source-unavailable";
    case SourceCacheFailureKind::TooLarge:
      return "resource-limit";
    case SourceCacheFailureKind::Mismatch:
      return "content-id-mismatch";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "malformed-data";
}

bool is_cache_key(std::string_view key) noexcept {
  // The length is tested together with the prefix, so the loop below looks at exactly the digits.
  // Upper-case digits are refused, which leaves one spelling for each digest.
  if (key.size() != key_prefix.size() + digest_digits || !key.starts_with(key_prefix)) {
    return false;
  }
  for (const char c : key.substr(key_prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> canonical_cache_root(
    const std::filesystem::path& path) {
  // A relative path would be resolved against the working directory of the process, so it is
  // refused before any lookup.
  if (!path.is_absolute()) {
    return std::unexpected(std::string("--audio-cache-dir requires an absolute path"));
  }
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing. The path has to exist, or the
  // call fails.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return std::unexpected("cannot canonicalize --audio-cache-dir: " + os_error(ec.value()));
  }
  return canonical;
}

std::expected<VerifiedCacheFile, CacheFailure> verify_opened(const std::filesystem::path& root,
                                                             std::string_view key,
                                                             std::uint64_t limit) {
  // Comes first because the digits become a file name: after this test they cannot contain a slash
  // or a dot, so the entry is a direct child of the root.
  if (!is_cache_key(key)) {
    return std::unexpected(failure(CacheFailureKind::MalformedKey,
                                   "cache key must match sha256:[0-9a-f]{64}"));
  }
  const std::string digits(key.substr(key_prefix.size()));
  const std::filesystem::path entry = root / digits;

  // The path's own status: a link is reported as a link, never followed.
  struct stat link_status {};
  if (::lstat(entry.c_str(), &link_status) != 0) {
    // Saved at once, since later library calls may change errno.
    const int err = errno;
    // Only a missing entry is Unavailable; other failures, such as a denied permission, are
    // InputOutput.
    if (err == ENOENT) {
      return std::unexpected(failure(CacheFailureKind::Unavailable,
                                     "audio cache entry is unavailable: " + os_error(err)));
    }
    return std::unexpected(failure(CacheFailureKind::InputOutput,
                                   "cannot inspect audio cache entry path: " + os_error(err)));
  }
  if (!S_ISREG(link_status.st_mode)) {
    return std::unexpected(failure(CacheFailureKind::NotRegularFile,
                                   "audio cache entry must be a regular non-symlink file"));
  }

  std::error_code ec;
  const auto canonical = std::filesystem::canonical(entry, ec);
  if (ec) {
    return std::unexpected(failure(CacheFailureKind::InputOutput,
                                   "cannot canonicalize audio cache entry: " + os_error(ec.value())));
  }
  // Works only with a root that is already canonical, as canonical_cache_root gives it. A root
  // spelled through a link would differ from the resolved parent and every entry would be refused.
  if (!same_components(canonical.parent_path(), root)) {
    return std::unexpected(failure(CacheFailureKind::NotRegularFile,
                                   "audio cache entry resolves outside the configured root"));
  }

  // Open relative to the root without following a link swapped in since the checks
  // above, and without blocking on a FIFO; the descriptor's own status decides.
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    return std::unexpected(failure(CacheFailureKind::InputOutput,
                                   "audio cache entry is unavailable: " + os_error(errno)));
  }
  const int fd = ::openat(root_fd, digits.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Taken before the close below, which may overwrite errno.
  const int open_err = errno;
  ::close(root_fd);
  if (fd < 0) {
    // With O_NOFOLLOW, this is the error for a link in the last path component, so it gets the
    // same answer as a link found by the lstat check.
    if (open_err == ELOOP) {
      return std::unexpected(failure(CacheFailureKind::NotRegularFile,
                                     "audio cache entry must be a regular non-symlink file"));
    }
    return std::unexpected(failure(CacheFailureKind::InputOutput,
                                   "audio cache entry is unavailable: " + os_error(open_err)));
  }
  // From here on the descriptor has an owner and every return closes it.
  CacheFile file(fd);

  struct stat file_status {};
  // Asks the descriptor, not the path, so the type and size belong to the file that was really
  // opened.
  if (::fstat(file.fd(), &file_status) != 0) {
    return std::unexpected(failure(CacheFailureKind::InputOutput,
                                   "cannot inspect audio cache entry: " + os_error(errno)));
  }
  if (!S_ISREG(file_status.st_mode)) {
    return std::unexpected(
        failure(CacheFailureKind::NotRegularFile, "audio cache entry must be a regular file"));
  }
  const auto size = static_cast<std::uint64_t>(file_status.st_size);
  // Tested before the buffer is allocated, so the limit also bounds memory. A file of exactly the
  // limit passes. The text stays empty because the caller words this failure.
  if (size > limit) {
    return std::unexpected(failure(CacheFailureKind::TooLarge, {}));
  }
  // Reads of a regular file never block; clear the flag anyway.
  ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);

  // Exactly the checked size is read and hashed, and those very bytes are handed on.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    // An entry of 150,000 bytes is asked for as 65,536, 65,536 and 18,928 bytes; a short read only
    // means another round from the new offset.
    const std::size_t want = std::min<std::size_t>(bytes.size() - got, hash_read_size);
    auto n = file.read(std::as_writable_bytes(std::span(bytes).subspan(got, want)));
    if (!n) {
      return std::unexpected(failure(CacheFailureKind::InputOutput,
                                     "cannot read audio cache entry: " + os_error(n.error())));
    }
    if (*n == 0) {
      return std::unexpected(failure(CacheFailureKind::InputOutput,
                                     "cannot read audio cache entry: it shrank while being read"));
    }
    got += *n;
  }
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  // Hashes the same buffer that is returned below, so the digest describes the bytes the caller
  // gets. A failing digest call is reported as an I/O error with the out-of-memory text.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) {
    return std::unexpected(failure(CacheFailureKind::InputOutput,
                                   "cannot read audio cache entry: " + os_error(ENOMEM)));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &md_len);
  std::string digest = lower_hex(md.data(), md_len);
  if (digest != digits) {
    return std::unexpected(failure(CacheFailureKind::Mismatch,
                                   "audio cache entry bytes do not match the cache key"));
  }
  return VerifiedCacheFile{std::move(digest), size, std::move(bytes)};
}

std::expected<VerifiedCacheFile, SourceCacheFailure> open_verified(
    const std::filesystem::path& root, std::string_view key) {
  auto opened = verify_opened(root, key, source_read_limit);
  if (opened) return std::move(*opened);
  CacheFailure& f = opened.error();
  // A bad key and a non-regular file both become Malformed, while a missing entry and an I/O error
  // both become Unavailable; the original text is kept to tell them apart.
  switch (f.kind) {
    case CacheFailureKind::MalformedKey:
    case CacheFailureKind::NotRegularFile:
      return std::unexpected(SourceCacheFailure{SourceCacheFailureKind::Malformed, std::move(f.text)});
    case CacheFailureKind::Unavailable:
    case CacheFailureKind::InputOutput:
      return std::unexpected(
          SourceCacheFailure{SourceCacheFailureKind::Unavailable, std::move(f.text)});
    // The text is built here from the limit, because verify_opened leaves it empty for this kind.
    case CacheFailureKind::TooLarge:
      return std::unexpected(SourceCacheFailure{
          SourceCacheFailureKind::TooLarge,
          "audio cache entry exceeds the " + std::to_string(source_read_limit) +
              "-byte file-read limit"});
    case CacheFailureKind::Mismatch:
      return std::unexpected(SourceCacheFailure{SourceCacheFailureKind::Mismatch, std::move(f.text)});
  }
  return std::unexpected(SourceCacheFailure{SourceCacheFailureKind::Unavailable, std::move(f.text)});
}

}  // namespace tarvik_engine_host::audio_cache
