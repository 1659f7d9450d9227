/*
 * Opens libraries on real temporary folders and checks both outcomes: a missing root is created
 * along with its kind folders, while a regular file in the way fails the open with the system's
 * error text.
 */
#include "asset_library.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using tarvik_engine_host::asset_library::AssetLibrary;
using tarvik_engine_host::asset_residency::AssetKind;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tarvik-lib-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights come back first, since remove_all cannot empty a folder it may not write; the
    // error codes keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(AssetLibraryOpen, CreatesMissingRootWithParentsAndKindFolders) {
  TempDir tmp;
  // The ".." step makes the requested path differ from the resolved one, a/b/library, which root()
  // must report.
  const fs::path root = tmp.path() / "a" / "b" / ".." / "b" / "library";
  auto lib = AssetLibrary::open(root);
  ASSERT_TRUE(lib.has_value()) << lib.error().message();
  EXPECT_EQ((*lib)->root(), fs::canonical(root));
  EXPECT_EQ((*lib)->root(), tmp.path() / "a" / "b" / "library");
  for (const char* name : {"nam-model", "cab-ir", "soundfont", "drum-sample"}) {
    EXPECT_TRUE(fs::is_directory((*lib)->root() / name)) << name;
  }
  // A second open over the existing folders succeeds and keeps them.
  auto again = AssetLibrary::open(root);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->kind_dir(AssetKind::CabIr), (*lib)->root() / "cab-ir");
}

TEST(AssetLibraryOpen, RefusesWithOsErrorText) {
  TempDir tmp;
  // A regular file where the root should be.
  const fs::path file = tmp.path() / "file";
  std::ofstream(file) << "x";
  auto under_file = AssetLibrary::open(file / "library");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().message(), "Not a directory (os error 20)");

  // A regular file where a kind folder should be.
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root);
  // The root already exists here, so only the soundfont folder can fail.
  std::ofstream(root / "soundfont") << "x";
  auto blocked = AssetLibrary::open(root);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "Not a directory (os error 20)");
}

}  // namespace
