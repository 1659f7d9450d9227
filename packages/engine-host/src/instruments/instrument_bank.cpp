/*
 * Turns a SoundFont file into a parsed bank with decoded samples, or into a refusal text saying
 * which step failed. Control runs one way: the file is read whole into memory, the built-in
 * manifest is added, and the last function does all checking, parsing and decoding. Each step
 * returns at its first failure, so no partly prepared bank gets out.
 */
#include "instrument_bank.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "embedded_texts.hpp"
#include "json_tape.hpp"
#include "text.hpp"

namespace tarvik_engine_host::instrument_bank {

std::expected<PreparedBank, BankRefusal> prepare(const std::filesystem::path& path, bool pinned) {
  auto refuse = [&](int error) {
    return std::unexpected(BankRefusal("instrument bank unavailable: reading " + path.string() + ": " +
                                       tarvik_common::text::os_error(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return refuse(errno);
  }
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  // A directory can be opened for reading, so it is caught here, before the read loop. If fstat
  // fails, the zeroed struct reports size 0 and reading goes ahead.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return refuse(EISDIR);
  }
  // The size is only a hint for the allocation. The loop reads until end of file, so a file that
  // reports 0 or grows meanwhile is still read on.
  if (st.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return refuse(e);
    }
    if (n == 0) {
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return prepare_bytes(bytes, path.string(), pinned);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // A failed digest yields an empty string, not an error.
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4U]);
    out.push_back(kHex[digest[i] & 15U]);
  }
  return out;
}

std::expected<PreparedBank, BankRefusal> prepare_bytes(std::span<const std::uint8_t> bytes, std::string label,
                                                       bool pinned) {
  return prepare_bytes_with_manifest(embedded_texts::bank_manifest(), bytes, std::move(label), pinned);
}

std::expected<PreparedBank, BankRefusal> prepare_bytes_with_manifest(std::string_view manifest_text,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     std::string label, bool pinned) {
  auto refuse = [](std::string text) { return std::unexpected(BankRefusal(std::move(text))); };
  auto manifest = tarvik_common::json::parse_json(manifest_text);
  if (!manifest) {
    return refuse("bank manifest: " + manifest.error());
  }
  const auto size = manifest->is_object() ? manifest->find("size") : manifest->end();
  // Required for unpinned banks too. A negative or fractional size is refused like a missing one.
  if (!manifest->is_object() || size == manifest->end() || !size->is_number_unsigned()) {
    return refuse("bank manifest has no size");
  }
  if (pinned) {
    const auto expected_size = size->get<std::uint64_t>();
    // The cheap length check comes first, so a bank of the wrong length is never hashed.
    if (bytes.size() != expected_size) {
      return refuse("instrument bank unavailable: " + std::to_string(bytes.size()) + " bytes, expected " +
                    std::to_string(expected_size));
    }
    const auto digest = manifest->find("sha256");
    if (digest == manifest->end() || !digest->is_string() || digest->get_ref<const std::string&>() != sha256_hex(bytes)) {
      return refuse("instrument bank unavailable: SHA-256 pin mismatch");
    }
  }
  auto parsed = tarvik_soundfont::sf3::parse(bytes);
  if (!parsed) {
    return refuse("instrument bank unavailable: parse failed: " + parsed.error().message());
  }
  auto bank = std::make_shared<const tarvik_soundfont::sf3::SoundFont>(std::move(*parsed));
  // Samples are decoded from the shared bank, since `parsed` has been moved from by now.
  auto samples = tarvik_soundfont::pcm::PcmSetLoader::from_bank(*bank);
  if (!samples) {
    return refuse("instrument bank unavailable: decode failed: " + samples.error().message());
  }
  return PreparedBank{std::move(*samples), std::move(label), std::move(bank)};
}

}  // namespace tarvik_engine_host::instrument_bank
