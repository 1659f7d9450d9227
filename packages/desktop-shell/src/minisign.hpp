// Minisign public keys and signature files, checked with libsodium (Ed25519, BLAKE2b-512).
//
// A public-key file is two lines: "untrusted comment: ..." and the Base64 of "Ed", the
// 8-byte key id and the 32-byte key. A signature file is four lines: the untrusted
// comment; the Base64 of the algorithm ("Ed": the signature covers the file itself, "ED":
// it covers the file's BLAKE2b-512 hash), the key id and the 64-byte signature; the
// trusted comment; the Base64 of the 64-byte global signature over the signature bytes
// followed by the trusted comment's text. Lines end with a line feed (a carriage return
// before it is allowed); the last line feed may be missing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarvik_desktop_lib::minisign {

struct MinisignError {
  std::string text;
  const std::string& message() const { return text; }
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Legacy, Prehashed };  // "Ed", "ED"

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Any thread: standard Base64 with padding, nothing else (no blanks, no line breaks).
std::expected<std::string, MinisignError> decode_base64(std::string_view text);

// Any thread: a public-key file's text.
std::expected<PublicKey, MinisignError> parse_public_key(std::string_view file_text);
// Any thread: the Base64 form of a public-key file (the "pubkey" setting).
std::expected<PublicKey, MinisignError> parse_public_key_base64(std::string_view base64);
// Any thread: a signature file's text.
std::expected<Signature, MinisignError> parse_signature(std::string_view file_text);

// Any thread: the key id as minisign prints it (the little-endian 64-bit number in
// upper-case hex, no leading zeros).
std::string key_id_text(const KeyId& id);

// Incremental check of one file against a signature: `update` with the file's bytes in
// order, then `finish`. A prehashed signature needs no copy of the bytes; a legacy one
// covers the whole file, so its caller hands the whole file to `finish_whole` instead.
class Verifier {
 public:
  Verifier(const PublicKey& key, const Signature& signature);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  // Prehashed signatures: the next bytes of the file.
  void update(std::span<const std::uint8_t> bytes);
  // Prehashed: after the last `update`. Legacy: with the whole file, `update` unused.
  std::expected<void, MinisignError> finish(std::span<const std::uint8_t> whole_file = {});
  bool prehashed() const { return signature_.algorithm == Algorithm::Prehashed; }

 private:
  PublicKey key_;
  Signature signature_;
  struct HashState;
  std::unique_ptr<HashState> hash_;  // prehashed only
};

// Any thread: the key id is the key's and the trusted comment is the one the key signed
// with these signature bytes (the global signature). Needs no file: the comment can be
// trusted before anything is fetched.
std::expected<void, MinisignError> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Any thread: checks a whole buffer (both signature kinds).
std::expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                          std::span<const std::uint8_t> file);

// Any thread: checks the file at `fd` from its start (read in pieces for a prehashed
// signature, mapped for a legacy one). The file offset is left anywhere.
std::expected<void, MinisignError> verify_fd(const PublicKey& key, const Signature& signature, int fd);

}  // namespace tarvik_desktop_lib::minisign
