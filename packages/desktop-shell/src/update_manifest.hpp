// The update manifest served at the endpoint ("/latest.json"), one JSON object:
//   "version"   the offered version (semantic version text), required;
//   "url"       the archive's https address, required;
//   "signature" the Base64 of the archive's minisign signature file, required;
//   "notes"     text shown with the offer, optional (null counts as absent).
// Other members are ignored. And the ordering of semantic versions.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_config.hpp"
#include "minisign.hpp"

namespace tarvik_desktop_lib::update_manifest {

inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

struct ManifestError {
  std::string text;
  const std::string& message() const { return text; }
};

struct Manifest {
  std::string version_text;
  app_config::SemVer version;
  std::string url;
  minisign::Signature signature;
  std::optional<std::string> notes;
};

// What the release key signs besides the archive: the trusted comment of the archive's
// signature, exactly "tarvik update version:<version> file:<name>" (one blank before each
// field), where <version> is the release's semantic version text and <name> the archive's
// file name, the last segment of the path of the manifest's "url" as the URL parser reads
// it (percent escapes kept).
struct SignedRelease {
  std::string version_text;
  app_config::SemVer version;
  std::string file_name;
};
inline constexpr std::string_view kSignedCommentPrefix = "tarvik update version:";
inline constexpr std::string_view kSignedCommentFile = " file:";

// Any thread: the trusted comment read in that form; none when it is not exactly that
// form (a missing or empty field, a version that is not semantic, a blank or "/" in the
// name, anything more).
std::optional<SignedRelease> parse_signed_comment(std::string_view comment);

// Any thread: the last segment of an https address's path (before any query), empty when
// the path ends in "/" or the address does not parse.
std::string archive_file_name(std::string_view address);

// Any thread: the manifest read from the endpoint's body.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view body);

// Any thread: true when `text` is an absolute https address with a host (and no user
// information).
bool is_https_address(std::string_view text);

// Any thread: semantic-version precedence: negative, zero or positive as `a` is older
// than, equal to or newer than `b` (build metadata ignored; a pre-release is older than
// its release; pre-release identifiers compare numerically when both are numeric, in
// ASCII order otherwise, numeric before alphanumeric, a shorter list first on a tie).
int compare_versions(const app_config::SemVer& a, const app_config::SemVer& b);

}  // namespace tarvik_desktop_lib::update_manifest
