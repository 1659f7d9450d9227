// The self-update service behind the updater plugin's three commands:
// - `check` fetches the manifest from the endpoint and offers its version when it is
//   newer than the running one;
// - `download` streams the offered archive into a staging folder beside the install
//   folder and checks its minisign signature against the configured key;
// - `install` checks the signature again on the file it unpacks, unpacks it into the
//   staging folder and swaps it in for the install folder.
// Nothing reaches the install folder before https, the key id, the file signature and
// the trusted-comment signature have all been checked, and only a newer version installs.
// The version compared is the signed one: the trusted comment names the release's
// version and archive file name (`update_manifest::parse_signed_comment`), both must be
// the manifest's, and the comment is checked against the key before anything else.
// One operation at a time; another one asked meanwhile is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_config.hpp"
#include "update_install.hpp"
#include "update_manifest.hpp"
#include "update_transfer.hpp"

namespace tarvik_desktop_lib::updater {

struct UpdateError {
  std::string text;
  const std::string& message() const { return text; }
};

struct UpdaterConfig {
  std::string endpoint;              // https, path "/latest.json"
  std::string pubkey;                // Base64 of a minisign public-key file
  app_config::SemVer current;        // the running version
  std::filesystem::path install_dir; // the folder holding the programs and resources/
  update_transfer::TransferOptions transfer;
  std::uint64_t max_archive_bytes = 512u << 20;  // the shell uses the build setting
};

struct CheckResult {
  bool available = false;
  std::string version;               // the offered version when available
  std::optional<std::string> notes;
};

struct DownloadResult {
  std::string version;
  std::uint64_t bytes = 0;
};

// Any thread: the configuration's endpoint is acceptable (https, path "/latest.json").
bool endpoint_acceptable(std::string_view endpoint);

class Updater {
 public:
  explicit Updater(UpdaterConfig config);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Any thread (blocking: network). A newer version becomes the pending offer; a check
  // drops any earlier offer and its download.
  std::expected<CheckResult, UpdateError> check();
  // Any thread (blocking). Needs a pending offer.
  std::expected<DownloadResult, UpdateError> download();
  // Any thread (blocking). Needs a finished download; on success the offer is spent.
  std::expected<void, UpdateError> install();

  const UpdaterConfig& config() const { return config_; }

 private:
  struct Downloaded {
    update_install::StagingFolder staging;
    std::filesystem::path archive;
  };
  UpdaterConfig config_;
  std::mutex busy_;  // held for a whole operation, tried only
  std::optional<update_manifest::Manifest> offer_;
  std::optional<Downloaded> downloaded_;
};

}  // namespace tarvik_desktop_lib::updater
