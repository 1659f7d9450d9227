/*
 * Prepares the library's root on disk and then hands out folder paths below it. open() builds the
 * object only after the root and each kind's folder exist; the first failing step returns its
 * error number as an IoError and leaves the folders made so far.
 */
#include "asset_library.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "text.hpp"

namespace tarvik_engine_host::asset_library {

namespace fs = std::filesystem;

std::string IoError::message() const { return tarvik_common::text::os_error(code_); }

namespace {

// A folder that may already exist; anything else in the way is an error.
std::expected<void, IoError> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return std::unexpected(IoError(err));
  // stat follows links, so a link to a directory is accepted, while a plain file of that name
  // gives ENOTDIR.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError(ENOTDIR));
  return {};
}

}  // namespace

std::expected<std::shared_ptr<AssetLibrary>, IoError> AssetLibrary::open(const fs::path& root) {
  std::error_code ec;
  // create_directories makes each missing level with mode 0777 (before the umask).
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(IoError(ec.value()));
  // canonical() fails on a missing path, so creation comes first.
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(IoError(ec.value()));
  for (AssetKind kind : asset_residency::kAllAssetKinds) {
    if (auto made = make_folder(canonical / std::string(kind_name(kind))); !made) {
      return std::unexpected(made.error());
    }
  }
  // make_shared could not reach the private constructor.
  return std::shared_ptr<AssetLibrary>(new AssetLibrary(std::move(canonical)));
}

fs::path AssetLibrary::kind_dir(AssetKind kind) const { return root_ / std::string(kind_name(kind)); }

}  // namespace tarvik_engine_host::asset_library
