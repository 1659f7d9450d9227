// Staged installation of an update archive (a gzip-compressed tar of the install folder)
// beside the install folder: a staging folder made next to it, the archive unpacked into
// it with libarchive's secure extraction, then swapped in by an atomic rename and the
// old folder removed. Any failure before the swap leaves the install folder untouched.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tarvik_desktop_lib::update_install {

struct InstallError {
  std::string text;
  const std::string& message() const { return text; }
};

// A folder beside `install_dir` (same parent, so a rename reaches it), mode 0700, named
// ".<install folder name>.update-XXXXXX". Removed with everything in it on destruction
// unless released.
class StagingFolder {
 public:
  static std::expected<StagingFolder, InstallError> create(const std::filesystem::path& install_dir);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&& other) noexcept;
  ~StagingFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Any thread: unpacks the archive read from `fd` (from its start) into `target`, which
// must not exist yet. Refuses absolute paths, ".." components, links whose target leaves
// the folder, hard links whose target is not a file unpacked before them (a link
// included), and entries other than files, folders and links. Modes lose group and other
// write and the set-id and sticky bits; folders keep rwx and files rw for their owner.
std::expected<void, InstallError> extract_archive(int fd, const std::filesystem::path& target);

// Any thread: makes `staged` the install folder (an atomic exchange of the two names)
// and removes the old folder, now at `staged`'s name.
std::expected<void, InstallError> swap_in(const std::filesystem::path& staged, const std::filesystem::path& install_dir);

}  // namespace tarvik_desktop_lib::update_install
