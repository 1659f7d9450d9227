/*
 * Turns the untrusted text of an update offer into checked values and orders versions. The
 * manifest parser takes members one at a time and stops at the first that is missing or malformed,
 * so a caller gets either a complete manifest or one error. It only checks form: the signed
 * comment is read by a separate function, and the updater compares the two after checking the
 * key's signature. Addresses go through the URL parser, so the https test and the archive name
 * rest on the same reading.
 */
#include "update_manifest.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_tape.hpp"
#include "url.hpp"

namespace tarvik_desktop_lib::update_manifest {

namespace {

std::unexpected<ManifestError> fail(std::string text) { return std::unexpected(ManifestError{std::move(text)}); }

// Keeps empty pieces, so "a..b" gives "a", "" and "b", while an empty text gives no pieces at all.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  for (;;) {
    const auto dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text = text.substr(dot + 1);
  }
}

// An empty piece is not a number, so it compares as text.
bool numeric(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // No leading zeros (the parser refuses them): the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // With equal lengths and no leading zeros, text order is numeric order, so a number too long
    // for an integer type still compares correctly: "9" against "10" is settled by length, "10"
    // against "12" here.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // Exactly one side is numeric here, and it ranks lower: "1" comes before "alpha".
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<SignedRelease> parse_signed_comment(std::string_view comment) {
  if (!comment.starts_with(kSignedCommentPrefix)) return std::nullopt;
  comment.remove_prefix(kSignedCommentPrefix.size());
  const auto file_at = comment.find(kSignedCommentFile);
  if (file_at == std::string_view::npos) return std::nullopt;
  const std::string_view version = comment.substr(0, file_at);
  const std::string_view name = comment.substr(file_at + kSignedCommentFile.size());
  // Blanks and control characters are refused in both fields, which also catches a repeated field:
  // in "1.2.0 file:a file:b" the name would be "a file:b" and fails on its blank.
  const auto refused = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == 0x7F; };
  if (version.empty() || name.empty() || std::ranges::any_of(version, refused) || std::ranges::any_of(name, refused) ||
      name == "." || name == "..") {
    return std::nullopt;
  }
  auto parsed = app_config::parse_semver(version);
  if (!parsed) return std::nullopt;
  return SignedRelease{std::string(version), *parsed, std::string(name)};
}

std::string archive_file_name(std::string_view address) {
  const auto u = url::parse(address);
  if (!u) return {};
  const std::string_view path = u->path;
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_https_address(std::string_view text) {
  const auto u = url::parse(text);
  return u && u->scheme == "https" && !u->host.empty() && u->username.empty() && u->password.empty();
}

int compare_versions(const app_config::SemVer& a, const app_config::SemVer& b) {
  if (const int c = three_way(a.major, b.major)) return c;
  if (const int c = three_way(a.minor, b.minor)) return c;
  if (const int c = three_way(a.patch, b.patch)) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // The flags compare as false before true, so the side without a pre-release is the newer:
    // 1.0.0 against 1.0.0-rc.1 gives 1. Two plain releases give 0.
    return three_way(a.pre_release.empty(), b.pre_release.empty());
  }
  const auto x = split_dots(a.pre_release), y = split_dots(b.pre_release);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (const int c = compare_identifier(x[i], y[i])) return c;
  }
  // All shared identifiers were equal, so the count decides: "rc" is older than "rc.1".
  return three_way(x.size(), y.size());
}

std::expected<Manifest, ManifestError> parse_manifest(std::string_view body) {
  // The size is tested before parsing, so an oversized body never costs a parse.
  if (body.size() > kMaxManifestBytes) return fail("update manifest is larger than 1 MiB");
  auto json = tarvik_common::json::parse_json(body);
  if (!json) return fail("update manifest is not JSON: " + json.error());
  if (!json->is_object()) return fail("update manifest is not a JSON object");
  // Has three outcomes: an error for a value of the wrong type, an empty optional for an absent or
  // null member, or the text. The caller tests the outer result first, then decides whether
  // absence is allowed.
  auto text_member = [&](const char* name) -> std::expected<std::optional<std::string>, ManifestError> {
    const auto it = json->find(name);
    if (it == json->end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(std::string("update manifest: \"") + name + "\" is not a string");
    return std::optional<std::string>(it->get<std::string>());
  };
  Manifest m;
  const auto version = text_member("version");
  if (!version) return std::unexpected(version.error());
  if (!*version) return fail("update manifest: \"version\" is missing");
  const auto parsed = app_config::parse_semver(**version);
  if (!parsed) return fail("update manifest: \"version\" is not a semantic version");
  m.version_text = **version;
  m.version = *parsed;
  const auto address = text_member("url");
  if (!address) return std::unexpected(address.error());
  if (!*address) return fail("update manifest: \"url\" is missing");
  if (!is_https_address(**address)) return fail("update manifest: \"url\" is not an https address");
  m.url = **address;
  const auto signature = text_member("signature");
  if (!signature) return std::unexpected(signature.error());
  if (!*signature) return fail("update manifest: \"signature\" is missing");
  const auto file = minisign::decode_base64(**signature);
  if (!file) return fail("update manifest: \"signature\" is not Base64");
  // The Base64 wraps a whole signature file, so it is decoded first and then parsed as that file's
  // text.
  auto sig = minisign::parse_signature(*file);
  if (!sig) return fail("update manifest: " + sig.error().message());
  m.signature = std::move(*sig);
  const auto notes = text_member("notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = *notes;
  return m;
}

}  // namespace tarvik_desktop_lib::update_manifest
