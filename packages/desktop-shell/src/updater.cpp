/*
 * Carries an update through three steps that must run in order: a check stores an offer, a
 * download turns it into a verified archive in a staging folder, and an install consumes both. The
 * offer and the download are the state passed between calls, guarded by one mutex that each step
 * only tries to take, so a concurrent call fails at once instead of waiting. A failed check leaves
 * nothing on offer, a failed download keeps the offer for another try, and an install that has
 * begun spends both, whatever its outcome.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "minisign.hpp"
#include "url.hpp"

namespace tarvik_desktop_lib::updater {

namespace {

std::unexpected<UpdateError> fail(std::string text) { return std::unexpected(UpdateError{std::move(text)}); }

constexpr std::string_view kBusy = "an update operation is already running";
constexpr const char* kArchiveName = "update.tar.gz";

// Owns one descriptor and closes it on every return path. A negative value, from a failed open, is
// held but not closed, so callers test get() first.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A write may take fewer bytes than asked, so the rest is offered again: of 100 bytes with 60
// taken, the next call gets the last 40. An interrupted call is retried.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool endpoint_acceptable(std::string_view endpoint) {
  const auto u = url::parse(endpoint);
  // The path must match exactly, so "/beta/latest.json" is refused, while a query is allowed
  // because the parser keeps it apart from the path.
  return update_manifest::is_https_address(endpoint) && u && u->path == "/latest.json";
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

Updater::~Updater() = default;

std::expected<CheckResult, UpdateError> Updater::check() {
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock) return fail(std::string(kBusy));
  // Cleared before anything can fail, so an earlier offer cannot be installed after a check that
  // went wrong. Dropping the download also removes its staging folder.
  offer_.reset();
  downloaded_.reset();
  if (!endpoint_acceptable(config_.endpoint)) {
    return fail("update endpoint is not an https address ending in /latest.json: " + config_.endpoint);
  }
  auto body = update_transfer::fetch(config_.endpoint, update_manifest::kMaxManifestBytes, config_.transfer);
  if (!body) return fail("cannot fetch the update manifest: " + body.error().message());
  auto manifest = update_manifest::parse_manifest(*body);
  if (!manifest) return fail(manifest.error().message());
  const auto key = minisign::parse_public_key_base64(config_.pubkey);
  if (!key) return fail("updater public key: " + key.error().message());
  // The manifest's version and address are unsigned: only what the key signed counts.
  if (const auto signed_comment = minisign::verify_trusted_comment(*key, manifest->signature); !signed_comment) {
    return fail("update refused: " + signed_comment.error().message());
  }
  const auto release = update_manifest::parse_signed_comment(manifest->signature.trusted_comment);
  if (!release) {
    return fail("update refused: the signed comment is not \"tarvik update version:V file:NAME\": \"" +
                manifest->signature.trusted_comment + "\"");
  }
  // The texts are compared, not the parsed versions, so even a difference in build metadata is
  // refused.
  if (release->version_text != manifest->version_text) {
    return fail("update refused: the signed version " + release->version_text + " is not the manifest's " +
                manifest->version_text);
  }
  const std::string file_name = update_manifest::archive_file_name(manifest->url);
  // Ties the signed version to this archive's name, so a manifest cannot pair a signed comment
  // with an address whose file is named otherwise.
  if (release->file_name != file_name) {
    return fail("update refused: the signed archive " + release->file_name + " is not the manifest's \"" +
                file_name + "\"");
  }
  manifest->version = release->version;
  CheckResult result;
  // Equal or older versions return with available still false and no offer stored, so a later
  // download is refused.
  if (update_manifest::compare_versions(manifest->version, config_.current) <= 0) return result;
  result.available = true;
  result.version = manifest->version_text;
  result.notes = manifest->notes;
  // Moved last, after the result has copied its texts from the manifest.
  offer_ = std::move(*manifest);
  return result;
}

std::expected<DownloadResult, UpdateError> Updater::download() {
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock) return fail(std::string(kBusy));
  // A new download replaces the old one, whose staging folder is removed even if this attempt then
  // fails.
  downloaded_.reset();
  if (!offer_) return fail("no update is on offer: check first");
  const auto key = minisign::parse_public_key_base64(config_.pubkey);
  if (!key) return fail("updater public key: " + key.error().message());
  // A signature from another key is refused before anything is fetched.
  if (offer_->signature.key_id != key->key_id) {
    return fail("signature key id " + minisign::key_id_text(offer_->signature.key_id) +
                " is not the configured key " + minisign::key_id_text(key->key_id));
  }
  // Held locally until verification succeeds, so every early return below deletes the folder and
  // any partial archive.
  auto staging = update_install::StagingFolder::create(config_.install_dir);
  if (!staging) return fail(staging.error().message());
  const auto archive = staging->path() / kArchiveName;
  // O_EXCL and O_NOFOLLOW insist on a newly created file, never an existing one or a link; mode
  // 0600 keeps it to the owner.
  Fd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("cannot create " + archive.string() + ": " + std::strerror(errno));
  minisign::Verifier verifier(*key, offer_->signature);
  bool write_failed = false;
  const auto received = update_transfer::stream(
      offer_->url, config_.max_archive_bytes,
      [&](std::span<const std::uint8_t> bytes) {
        if (!write_all(fd.get(), bytes)) {
          write_failed = true;
          return false;
        }
        // Fed only after the piece is fully on disk, in arrival order, so the verifier sees the
        // same byte sequence as the file.
        verifier.update(bytes);
        return true;
      },
      config_.transfer);
  if (write_failed) return fail("cannot write the update archive: " + std::string(std::strerror(errno)));
  if (!received) return fail("cannot download the update: " + received.error().message());
  // A legacy signature covers the whole file: it is checked on the file once written.
  std::expected<void, minisign::MinisignError> verified;
  if (verifier.prehashed()) {
    verified = verifier.finish();
  } else {
    // A second descriptor is needed because the first was opened for writing only.
    Fd readable(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (readable.get() < 0) return fail("cannot read the update archive: " + std::string(std::strerror(errno)));
    verified = minisign::verify_fd(*key, offer_->signature, readable.get());
  }
  if (!verified) return fail("update refused: " + verified.error().message());
  // From here the member owns the folder, and it stays until an install, another download, a new
  // check or destruction.
  downloaded_ = Downloaded{std::move(*staging), archive};
  return DownloadResult{offer_->version_text, *received};
}

std::expected<void, UpdateError> Updater::install() {
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock) return fail(std::string(kBusy));
  if (!offer_ || !downloaded_) return fail("no update has been downloaded");
  // Whatever happens next, this download is spent: a failure removes its staging folder.
  const auto downloaded = std::move(downloaded_);
  // Moving from an optional leaves it engaged, so the reset is what makes a second install report
  // that nothing was downloaded.
  downloaded_.reset();
  const auto offer = std::move(offer_);
  offer_.reset();
  if (update_manifest::compare_versions(offer->version, config_.current) <= 0) {
    return fail("update refused: " + offer->version_text + " is not newer than the running version");
  }
  const auto key = minisign::parse_public_key_base64(config_.pubkey);
  if (!key) return fail("updater public key: " + key.error().message());
  // The file has lain on disk since the download, so it is verified again instead of relying on
  // the earlier result.
  Fd fd(::open(downloaded->archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot open the update archive: " + std::string(std::strerror(errno)));
  // The bytes unpacked are the bytes checked: one descriptor for both.
  const auto verified = minisign::verify_fd(*key, offer->signature, fd.get());
  if (!verified) return fail("update refused: " + verified.error().message());
  // Unpacked into a subfolder that does not exist yet, as extraction requires, and apart from the
  // archive itself.
  const auto root = downloaded->staging.path() / "root";
  const auto extracted = update_install::extract_archive(fd.get(), root);
  if (!extracted) return fail("update refused: " + extracted.error().message());
  // Reached only after a complete extraction. On return the local download goes out of scope and
  // its staging folder is removed with the archive, still under the lock.
  const auto swapped = update_install::swap_in(root, config_.install_dir);
  if (!swapped) return fail(swapped.error().message());
  return {};
}

}  // namespace tarvik_desktop_lib::updater
