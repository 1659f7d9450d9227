/*
 * Parses minisign key and signature texts and checks file contents against them with libsodium.
 * The parsers cut decoded Base64 into fixed-size fields, which a Verifier then copies. Prehashed
 * content reaches it through update in pieces, legacy content through finish in one span. Finish
 * ends in verify_trusted_comment, so success means that both the file signature and the global
 * signature matched the same key. Failures come back as error texts inside std::expected.
 */
#include "minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace tarvik_desktop_lib::minisign {

namespace {

// The trailing space belongs to the prefix, here and in the next constant, so a comment line that
// stops at the colon is rejected.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kMaxFileBytes = 16384;

std::unexpected<MinisignError> fail(std::string text) { return std::unexpected(MinisignError{std::move(text)}); }

// The static runs sodium_init once, even with several threads arriving together, and keeps the
// outcome, so a failure is not retried. A result of 1 means the library was already initialised,
// hence the test for zero or more.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The file's lines: each ends with "\n" (or "\r\n"), the last one may lack it; exactly
// `count` lines and nothing after them.
std::optional<std::vector<std::string_view>> lines(std::string_view text, std::size_t count) {
  // The views point into the caller's text, which must outlive them. With a count of 2, "a\nb" and
  // "a\nb\n" both give two lines, but "a\nb\n\n" gives a third, empty one and is refused.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

}  // namespace

std::expected<std::string, MinisignError> decode_base64(std::string_view text) {
  if (!sodium_ready()) return fail("libsodium cannot be initialised");
  // The buffer is slightly larger than needed: 56 characters reserve 45 bytes, and a key line then
  // shrinks to its decoded 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium reports where it stopped instead of failing on leftover
  // characters, so the last comparison is what rejects trailing text.
  if (text.empty() || text.size() % 4 != 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid Base64");
  }
  out.resize(length);
  return out;
}

std::expected<PublicKey, MinisignError> parse_public_key(std::string_view file_text) {
  if (file_text.size() > kMaxFileBytes) return fail("public key: file too large");
  const auto l = lines(file_text, 2);
  if (!l) return fail("public key: expected two lines");
  if (!(*l)[0].starts_with(kUntrusted)) return fail("public key: first line is not an untrusted comment");
  const auto raw = decode_base64((*l)[1]);
  if (!raw) return fail("public key: key line is not Base64");
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; this exact check is
  // what keeps the fixed-offset copies below in bounds.
  if (raw->size() != 42) return fail("public key: key line has " + std::to_string(raw->size()) + " bytes, not 42");
  if (raw->compare(0, 2, "Ed") != 0) return fail("public key: unsupported algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Two Base64 layers are involved: this call removes the outer one around the whole file text, and
// parse_public_key decodes the key line inside it.
std::expected<PublicKey, MinisignError> parse_public_key_base64(std::string_view base64) {
  const auto text = decode_base64(base64);
  if (!text) return fail("public key: not Base64");
  return parse_public_key(*text);
}

std::expected<Signature, MinisignError> parse_signature(std::string_view file_text) {
  if (file_text.size() > kMaxFileBytes) return fail("signature: file too large");
  const auto l = lines(file_text, 4);
  if (!l) return fail("signature: expected four lines");
  if (!(*l)[0].starts_with(kUntrusted)) return fail("signature: first line is not an untrusted comment");
  const auto raw = decode_base64((*l)[1]);
  if (!raw) return fail("signature: signature line is not Base64");
  // Here the layout is 2 + 8 + 64 = 74 bytes, and the copies at offsets 2 and 10 rely on it.
  if (raw->size() != 74) return fail("signature: signature line has " + std::to_string(raw->size()) + " bytes, not 74");
  Signature sig;
  // The two markers differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.algorithm = Algorithm::Prehashed;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.algorithm = Algorithm::Legacy;
  } else {
    return fail("signature: unsupported algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (!(*l)[2].starts_with(kTrusted)) return fail("signature: third line is not a trusted comment");
  // Everything after the prefix is kept unchanged, extra blanks included, because these bytes are
  // part of what the global signature covers. A carriage return at the line's end was already
  // removed by lines.
  sig.trusted_comment = std::string((*l)[2].substr(kTrusted.size()));
  const auto global = decode_base64((*l)[3]);
  if (!global) return fail("signature: global signature line is not Base64");
  if (global->size() != 64) return fail("signature: global signature has " + std::to_string(global->size()) + " bytes, not 64");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::string key_id_text(const KeyId& id) {
  std::uint64_t value = 0;
  // Walking from the last byte to the first makes id[0] the lowest byte: an id of 01 02 followed
  // by six zeros becomes 0x0201 and prints as "201".
  for (std::size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  // Sixteen hex digits and the terminator fill this exactly.
  char text[17];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

struct Verifier::HashState {
  crypto_generichash_state state;
};

// Starts an unkeyed 64-byte hash for prehashed signatures. If libsodium is unavailable hash_ stays
// null, update does nothing, and finish reports the error, since a constructor has no result to
// carry it.
Verifier::Verifier(const PublicKey& key, const Signature& signature) : key_(key), signature_(signature) {
  if (prehashed() && sodium_ready()) {
    hash_ = std::make_unique<HashState>();
    crypto_generichash_init(&hash_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

// Defaulted here rather than in the header because unique_ptr needs the complete HashState to
// destroy it.
Verifier::~Verifier() = default;

void Verifier::update(std::span<const std::uint8_t> bytes) {
  if (hash_) crypto_generichash_update(&hash_->state, bytes.data(), bytes.size());
}

std::expected<void, MinisignError> Verifier::finish(std::span<const std::uint8_t> whole_file) {
  if (!sodium_ready()) return fail("libsodium cannot be initialised");
  // Comparing the ids first gives a wrong key its own message, instead of a general verification
  // failure.
  if (signature_.key_id != key_.key_id) {
    return fail("signature key id " + key_id_text(signature_.key_id) + " is not the configured key " +
                key_id_text(key_.key_id));
  }
  int checked = -1;
  if (prehashed()) {
    if (!hash_) return fail("signature: hash state unavailable");
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // Finalising ends the hash state, so a Verifier serves one file and one call to finish.
    crypto_generichash_final(&hash_->state, digest.data(), digest.size());
    checked = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(), key_.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature_.signature.data(), whole_file.data(), whole_file.size(),
                                          key_.key.data());
  }
  if (checked != 0) return fail("signature verification failed");
  return verify_trusted_comment(key_, signature_);
}

std::expected<void, MinisignError> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return fail("libsodium cannot be initialised");
  if (signature.key_id != key.key_id) {
    return fail("signature key id " + key_id_text(signature.key_id) + " is not the configured key " +
                key_id_text(key.key_id));
  }
  // Rebuilds the signed message: the 64 signature bytes, then the comment, so a 10-character
  // comment gives 74 bytes. Including the signature ties the comment to it; a comment taken from
  // another signature file does not verify.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail("trusted comment signature verification failed");
  }
  return {};
}

std::expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                          std::span<const std::uint8_t> file) {
  Verifier v(key, signature);
  if (v.prehashed()) {
    v.update(file);
    return v.finish();
  }
  return v.finish(file);
}

std::expected<void, MinisignError> verify_fd(const PublicKey& key, const Signature& signature, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(std::string("cannot read the archive: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("the archive is not a regular file");
  Verifier v(key, signature);
  if (v.prehashed()) {
    std::vector<std::uint8_t> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
      // Reading at an explicit offset starts at byte 0 wherever the descriptor's own position is.
      // An interrupted read repeats at the same offset, and a short read hashes and advances by
      // just the n bytes received.
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string("cannot read the archive: ") + std::strerror(errno));
      if (n == 0) break;
      v.update({buffer.data(), static_cast<std::size_t>(n)});
      offset += n;
    }
    return v.finish();
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file goes to finish as an empty span.
  if (size == 0) return v.finish({});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return fail(std::string("cannot map the archive: ") + std::strerror(errno));
  // The mapping has to last until finish returns; the result owns its error text, so unmapping
  // afterwards leaves it intact.
  auto result = v.finish({static_cast<const std::uint8_t*>(map), size});
  ::munmap(map, size);
  return result;
}

}  // namespace tarvik_desktop_lib::minisign
