/*
 * Maps asset ids to file names, names the files of a write in progress, and converts records
 * between AssetMeta and JSON text. The path and descriptor readers each open a file their own way,
 * then meet in read_open, which bounds and reads it and hands the text to parse. Encoding is the
 * reverse step and returns text without touching the disk. No state is shared between calls, and a
 * failed read or check comes back as an empty optional, so callers can't tell a missing record
 * from a malformed one.
 */
#include "asset_library_record.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace tarvik_engine_host::asset_library::record {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Decodes each sequence to its code point, because well-formed bit patterns alone aren't enough.
// C0 AF decodes to 0x2F, which fits one byte, so it is refused as overlong; ED A0 80 decodes to
// the surrogate 0xD800 and is refused too. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation loop, which would otherwise read past the end of a
    // truncated sequence.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A JSON integer written without sign, fraction or exponent that fits 64 bits; the
// parser gives exactly those the unsigned number kind.
std::optional<std::uint64_t> as_u64(const Json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// The pointer borrows from `object` and is good only while that document lives unchanged. Null
// means the key is absent, which as_u64 accepts and turns into an empty result.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// Hashing gives an id of any length or content a fixed-length name of hex digits, so slashes or
// dots in an id never become path components.
std::string entry_stem(std::string_view id) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
}

EntryPaths entry_paths(const fs::path& root, AssetKind kind, std::string_view id) {
  const std::string stem = entry_stem(id);
  const fs::path dir = root / std::string(kind_name(kind));
  return EntryPaths{dir / (stem + ".bin"), dir / (stem + ".json")};
}

std::expected<std::string, IoError> write_tag(std::uint64_t write_number) {
  std::uint8_t random[8] = {};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at `got` until all 8 are filled.
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = std::to_string(::getpid());
  tag += '-';
  tag += std::to_string(write_number);
  tag += '-';
  for (const std::uint8_t b : random) {
    tag.push_back(kHex[b >> 4]);
    tag.push_back(kHex[b & 0x0F]);
  }
  return tag;
}

namespace {

std::string pid_tag(std::uint64_t write_number) {
  return std::to_string(::getpid()) + '-' + std::to_string(write_number);
}

}  // namespace

// Only the target's last extension is dropped and `extension` comes without its dot: target
// "ab.json", extension "bin" and tag "41-7" give "ab.bin.tmp-41-7". Staying in the target's folder
// lets a later rename replace the target atomically.
fs::path sibling_temp(const fs::path& target, std::string_view tag, std::string_view extension) {
  std::string stem = target.stem().string();
  if (!is_valid_utf8(stem)) stem = "entry";
  std::string name = stem;
  name += '.';
  name += extension;
  name += ".tmp-";
  name += tag;
  return target.parent_path() / name;
}

fs::path sibling_temp(const fs::path& target, std::uint64_t write_number, std::string_view extension) {
  return sibling_temp(target, pid_tag(write_number), extension);
}

// The infix brings its own ".json", so "ab.json" with tag "41-7" becomes "ab.json.commit-41-7".
// The stem is kept as it is, with no fallback name, so the marker still tells which entry it
// belongs to.
fs::path commit_marker(const fs::path& target, std::string_view tag) {
  std::string name = target.stem().string();
  name += kCommitInfix;
  name += tag;
  return target.parent_path() / name;
}

fs::path commit_marker(const fs::path& target, std::uint64_t write_number) {
  return commit_marker(target, pid_tag(write_number));
}

// The answer describes the path at the moment of the call; the record readers check the opened
// descriptor instead, so that the file tested is the file read.
bool is_regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<AssetMeta> parse(std::string_view text, AssetKind expected) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // rejects.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const Json* kind = member(doc, "kind");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != kind_name(expected)) {
    return std::nullopt;
  }
  const Json* id = member(doc, "id");
  const Json* name = member(doc, "name");
  if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) return std::nullopt;
  const auto size = as_u64(member(doc, "size"));
  const auto cached_at = as_u64(member(doc, "cachedAt"));
  // Tests presence, not value: a size of 0 passes, while -1, 12.0 or "12" makes the whole record
  // absent.
  if (!size || !cached_at) return std::nullopt;
  AssetMeta meta;
  meta.id = id->get<std::string>();
  meta.kind = expected;
  meta.name = name->get<std::string>();
  // Walking the known keys, not the document, gives the fixed order and drops unknown members. A
  // known key with a non-string value is skipped without failing the record.
  for (std::string_view key : kMetadataKeys) {
    const Json* value = member(doc, key);
    if (value != nullptr && value->is_string())
      meta.metadata.emplace_back(std::string(key), value->get<std::string>());
  }
  meta.size = *size;
  meta.cached_at = *cached_at;
  // Optional: a missing or mistyped value leaves it empty and the record stays valid.
  meta.last_used_at = as_u64(member(doc, "lastUsedAt"));
  return meta;
}

// The descriptor stays the caller's to close.
std::optional<AssetMeta> read_open(int fd, AssetKind expected) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) return std::nullopt;
  // Read from the start, at most the size just checked (records are replaced by renames,
  // never grown in place; one that grows under the reader is cut short and fails to parse).
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    // pread takes explicit offsets, so the descriptor's own position neither matters nor moves.
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return parse(text, expected);
}

std::optional<AssetMeta> read_at(int dir_fd, const std::string& name, AssetKind expected) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer; with it the open
  // returns and read_open refuses the file as not regular.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto meta = read_open(fd, expected);
  ::close(fd);
  return meta;
}

// O_NOFOLLOW covers only the last component, so links in parent folders are still followed here;
// read_at starts from a folder already open.
std::optional<AssetMeta> read(const fs::path& path, AssetKind expected) {
  // O_NOFOLLOW refuses a link; fstat then checks the very file that was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto meta = read_open(fd, expected);
  ::close(fd);
  return meta;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order in
// the file. Metadata keys must not repeat a fixed member's name, since assigning to an existing
// key replaces its value.
std::string encode(const AssetMeta& meta) {
  Json doc = Json::object();
  doc["id"] = meta.id;
  doc["kind"] = std::string(kind_name(meta.kind));
  doc["name"] = meta.name;
  for (const auto& [key, value] : meta.metadata) doc[key] = value;
  doc["size"] = meta.size;
  doc["cachedAt"] = meta.cached_at;
  if (meta.last_used_at) doc["lastUsedAt"] = *meta.last_used_at;
  // Text that is not valid UTF-8 cannot be written as JSON; its bad bytes become U+FFFD.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarvik_engine_host::asset_library::record
