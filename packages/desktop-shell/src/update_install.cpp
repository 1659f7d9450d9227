/*
 * Installs an update in two stages: an archive is unpacked into a new folder, then a staged folder
 * changes places with the install in one rename. Each archive entry has its path split into
 * components, its type and link target checked and its mode masked before libarchive writes it,
 * and the first refusal or error ends the unpacking. StagingFolder owns a temporary folder beside
 * the install and tries to delete it when destroyed, so a failed attempt is cleaned up by its
 * owner. swap_in does not look at the staged contents, so unpacking has to have succeeded before
 * it is called.
 */
#include "update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvik_desktop_lib::update_install {

namespace {

std::unexpected<InstallError> fail(std::string text) { return std::unexpected(InstallError{std::move(text)}); }

std::string errno_text() { return std::strerror(errno); }

// The entry's path as components, "." components dropped; none when it is absolute or
// holds "..".
std::expected<std::vector<std::string_view>, std::string> components(std::string_view path) {
  if (path.starts_with('/')) return std::unexpected("absolute path");
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // Empty parts come from doubled or trailing slashes, so "./lib//a/" becomes lib, a.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected("\"..\" component");
    out.push_back(part);
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A symbolic link's target stays inside the folder when it is relative, its ".."
// components all come first and, read from the link's own folder (a real folder: the
// unpacker refuses paths through links), they never climb above the folder's top. A ".."
// after a name could climb out through another link ("d/.." with "d" a link to ".").
bool link_stays_inside(const std::vector<std::string_view>& link_path, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // The number of folders between the top and the link: lib/a/link starts at 2, so "../../x" is
  // accepted at 0 and "../../../x" is refused at -1. link_path must not be empty.
  std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(link_path.size()) - 1;
  bool named = false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const auto part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      named = true;
      continue;
    }
    if (named || --depth < 0) return false;
  }
  return true;
}

// What a hard link's target, an entry unpacked before it, is: walked from `root` one
// component at a time without following any link (O_NOFOLLOW at every step).
enum class LinkTarget { File, Link, Other, Missing };
// Holds the current folder open until the next one has been tried, so each name is looked up
// inside a folder already reached without links. parts must not be empty, as the last one is
// examined on its own by fstatat.
LinkTarget hard_link_target(const std::filesystem::path& root, const std::vector<std::string_view>& parts) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return LinkTarget::Missing;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    // Opening a link this way fails with ELOOP or ENOTDIR; a plain file in the middle of the path
    // also gives ENOTDIR and so is reported as a link, which the caller refuses all the same.
    if (next < 0) return err == ENOENT ? LinkTarget::Missing : err == ELOOP || err == ENOTDIR ? LinkTarget::Link
                                                                                            : LinkTarget::Other;
    dir = next;
  }
  struct stat st{};
  const std::string last(parts.back());
  const int r = ::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  ::close(dir);
  if (r != 0) return LinkTarget::Missing;
  if (S_ISLNK(st.st_mode)) return LinkTarget::Link;
  return S_ISREG(st.st_mode) ? LinkTarget::File : LinkTarget::Other;
}

// The mode an unpacked entry gets: never writable by group or others, never set-id or
// sticky; folders always open to their owner and files always readable and writable by
// it, so the staging folder can always be removed.
mode_t masked_mode(mode_t perm, unsigned type) {
  // For example, 0777 on a file becomes 0755, 0444 on a file becomes 0644, and a folder's 0555
  // becomes 0755.
  perm &= static_cast<mode_t>(~(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX)) & 07777;
  if (type == AE_IFDIR) perm |= S_IRWXU;
  if (type == AE_IFREG) perm |= S_IRUSR | S_IWUSR;
  return perm;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

std::expected<StagingFolder, InstallError> StagingFolder::create(const std::filesystem::path& install_dir) {
  const auto name = install_dir.filename().string();
  if (name.empty()) return fail("install folder has no name: " + install_dir.string());
  // /opt/app gives /opt/.app.update- plus six characters picked by mkdtemp; sharing the parent
  // folder normally keeps both on one file system, which a rename needs.
  std::string templ = (install_dir.parent_path() / ("." + name + ".update-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return fail("cannot create the staging folder: " + errno_text());
  return StagingFolder(std::filesystem::path(templ));
}

// Empties the source explicitly, because an empty path_ is what tells the destructor there is
// nothing to delete.
StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
  if (this != &other) {
    // Takes over the current folder, so it is deleted when old leaves this block, after path_
    // holds the new one.
    StagingFolder old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::expected<void, InstallError> extract_archive(int fd, const std::filesystem::path& target) {
  // Starts from the first byte wherever an earlier reader left the descriptor; a pipe cannot seek
  // and fails here.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("cannot read the archive: " + errno_text());
  // Fails when target already exists, so entries are unpacked only into a folder made by this
  // call.
  if (::mkdir(target.c_str(), 0755) != 0) return fail("cannot create " + target.string() + ": " + errno_text());
  // Entries are written under the target's canonical path (no link in it), which the
  // secure flags then check component by component.
  std::error_code ec;
  const auto root = std::filesystem::canonical(target, ec);
  if (ec) return fail("cannot resolve " + target.string() + ": " + ec.message());

  std::unique_ptr<archive, ArchiveDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail("libarchive cannot be initialised");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // With ARCHIVE_EXTRACT_PERM the umask is not applied, so the mode set by masked_mode is the one
  // the entry gets.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  archive_write_disk_set_standard_lookup(out.get());
  if (archive_read_open_fd(in.get(), fd, 1 << 16) != ARCHIVE_OK) {
    return fail(std::string("the archive cannot be read: ") + archive_error_string(in.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(std::string("the archive cannot be read: ") + archive_error_string(in.get()));
    const char* raw = archive_entry_pathname(entry);
    // Copied because parts holds views into it and the entry's own path is replaced below.
    const std::string name = raw ? raw : "";
    const auto parts = components(name);
    if (!parts) return fail("archive entry \"" + name + "\" refused: " + parts.error());
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (parts->empty()) {
      if (type == AE_IFDIR && !hardlink) continue;  // the folder itself ("./")
      return fail("archive entry \"" + name + "\" refused: empty path");
    }
    // A hard link is judged by its target below, whatever type its header claims.
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return fail("archive entry \"" + name + "\" refused: not a file, folder or link");
    }
    if (!hardlink && type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (!link || !link_stays_inside(*parts, link)) {
        return fail("archive entry \"" + name + "\" refused: its link leaves the folder");
      }
    }
    // Rebuilt from the checked components, so the path written is the one that was checked.
    archive_entry_set_pathname(entry, (root / join(*parts)).c_str());
    archive_entry_set_perm(entry, masked_mode(archive_entry_perm(entry), type));
    if (hardlink) {
      const auto target_parts = components(hardlink);
      if (!target_parts || target_parts->empty()) {
        return fail("archive entry \"" + name + "\" refused: its link leaves the folder");
      }
      // Earlier entries are already on disk at this point, so the check sees what the link would
      // really join.
      switch (hard_link_target(root, *target_parts)) {
        case LinkTarget::File: break;
        case LinkTarget::Link: return fail("archive entry \"" + name + "\" refused: a hard link to a link");
        case LinkTarget::Other: return fail("archive entry \"" + name + "\" refused: a hard link to a non-file");
        case LinkTarget::Missing:
          return fail("archive entry \"" + name + "\" refused: a hard link to nothing unpacked before it");
      }
      archive_entry_set_hardlink(entry, (root / join(*target_parts)).c_str());
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail("cannot unpack \"" + name + "\": " + archive_error_string(out.get()));
    }
    // A hard link shares the data of the file already unpacked, so data stored with it is not
    // written; the next header read skips it.
    if (archive_entry_size(entry) > 0 && !hardlink) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return fail(std::string("the archive cannot be read: ") + archive_error_string(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return fail("cannot unpack \"" + name + "\": " + archive_error_string(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail("cannot unpack \"" + name + "\": " + archive_error_string(out.get()));
    }
  }
  // libarchive puts off some folder modes and times until close, so failures can still appear
  // here.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail(std::string("cannot finish unpacking: ") + archive_error_string(out.get()));
  }
  // Everything unpacked reaches the disk before the folder takes the install's name.
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::syncfs(dir) != 0) {
    const std::string why = errno_text();
    if (dir >= 0) ::close(dir);
    return fail("cannot sync the unpacked files: " + why);
  }
  ::close(dir);
  return {};
}

std::expected<void, InstallError> swap_in(const std::filesystem::path& staged, const std::filesystem::path& install_dir) {
  struct stat st{};
  // lstat is used so that a link to the install folder is refused rather than swapped itself.
  if (::lstat(install_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("the install folder is not a folder: " + install_dir.string());
  }
  // Both paths must exist and trade names in one atomic step, so install_dir is never missing in
  // between; afterwards staged names the previous install.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    return fail("cannot swap in the new install folder: " + errno_text());
  }
  const int parent = ::open(install_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Asks for the exchange to reach the disk; a failure is not reported, since the swap has already
  // happened.
  if (parent >= 0) {
    ::fsync(parent);
    ::close(parent);
  }
  std::error_code ec;
  // This removes the previous install, now under the staged name; an error is ignored because the
  // new one is in place.
  std::filesystem::remove_all(staged, ec);
  return {};
}

}  // namespace tarvik_desktop_lib::update_install
