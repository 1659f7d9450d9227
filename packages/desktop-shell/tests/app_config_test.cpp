// The build-time configuration and the permission decision.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "shell_settings.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace ac = tarvik_desktop_lib::app_config;

// A file that cannot be opened reads as empty, which the callers' size checks then turn into a
// test failure.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Big-endian: 0, 0, 0, 32 gives 32. The bytes are widened first, because a byte promoted to int
// could be shifted into the sign bit. The caller ensures that four bytes exist at `at`.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The pixels of an 8-bit RGBA PNG without interlace whose rows all use filter 0 (as the
// project's icon files are written); empty when it is not such a file.
std::vector<std::uint8_t> png_rgba(const std::vector<std::uint8_t>& png, std::uint32_t& side) {
  static constexpr std::uint8_t kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The signature takes 8 bytes and the whole IHDR chunk 25, so 33 bytes cover every fixed offset
  // read below.
  if (png.size() < 33 || !std::equal(std::begin(kMagic), std::end(kMagic), png.begin())) return {};
  side = be32(png, 16);
  // After the width at 16 come the height, which must equal it, bit depth 8, colour type 6 (RGBA)
  // and, at 28, no interlace.
  if (be32(png, 20) != side || png[24] != 8 || png[25] != 6 || png[28] != 0) return {};
  std::vector<std::uint8_t> idat;
  // A chunk is length, type, data and checksum, hence 12 bytes besides its data. The image may be
  // split over several IDAT chunks that form one zlib stream, so they are joined in file order
  // before unpacking.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    const std::string kind(png.begin() + at + 4, png.begin() + at + 8);
    if (kind == "IDAT") idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
    at += 12 + length;
  }
  // Each row has one filter byte before its pixels: for side 32 that is 129 bytes a row and 4128
  // in all.
  std::vector<std::uint8_t> rows(std::size_t{side} * (side * 4 + 1));
  uLongf size = rows.size();
  // `size` holds the buffer's room going in and the unpacked length coming out, so image data that
  // is too long or too short is refused.
  if (uncompress(rows.data(), &size, idat.data(), idat.size()) != Z_OK || size != rows.size()) return {};
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < side; ++y) {
    const auto row = rows.begin() + y * (side * 4 + 1);
    // Filter 0 stores the bytes as they are; another filter would need undoing before the pixels
    // could be compared.
    if (*row != 0) return {};
    rgba.insert(rgba.end(), row + 1, row + 1 + side * 4);
  }
  return rgba;
}

TEST(AppConfig, IconFilesAreTheShellsSquaresAndTheDefaultIconIsThe32PixelOne) {
  const std::filesystem::path dir(TARVIK_SHELL_DIR);
  // In the order of the first three names in kIconFiles; the .icns and .ico files follow at 3 and
  // 4.
  const std::uint32_t sides[] = {32, 128, 256};
  for (int i = 0; i < 3; ++i) {
    std::uint32_t side = 0;
    const auto rgba = png_rgba(read_file(dir / ac::kIconFiles[i]), side);
    // `side` starts at 0 for each file, so one that is missing or has no valid header fails here.
    ASSERT_EQ(side, sides[i]) << ac::kIconFiles[i];
    ASSERT_EQ(rgba.size(), std::size_t{side} * side * 4) << ac::kIconFiles[i];
    for (std::size_t p = 0; p < rgba.size(); p += 4) {
      ASSERT_TRUE(std::equal(ac::kIconColour.begin(), ac::kIconColour.end(), rgba.begin() + p));
    }
    if (side == ac::kDefaultIconSide) {
      // Ties the pixels built into the configuration to the icon file, so that changing only one
      // of them fails.
      EXPECT_EQ(rgba, ac::make_app_config().default_icon_rgba);
    }
  }
  const auto icns = read_file(dir / ac::kIconFiles[3]);
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  // An .icns header holds the length of the whole file, so a cut-off file fails here.
  EXPECT_EQ(be32(icns, 4), icns.size());
  const auto ico = read_file(dir / ac::kIconFiles[4]);
  ASSERT_GE(ico.size(), 6u);
  // An .ico file starts with a reserved zero and then type 1, both as 16-bit little-endian
  // numbers.
  EXPECT_EQ((std::vector<std::uint8_t>(ico.begin(), ico.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 1, 0}));
}

TEST(AppConfig, IdentityIconsUpdaterAndTables) {
  const auto c = ac::make_app_config();
  EXPECT_EQ(c.version, (ac::SemVer{0, 2, 0, "", ""}));
  EXPECT_EQ(c.identifier, "com.tarvik.desktop");
  EXPECT_TRUE(c.windows.empty());
  // 32 * 32 pixels of 4 bytes make 4096, so index 4095 is the alpha of the last pixel.
  ASSERT_EQ(c.default_icon_rgba.size(), 4096u);
  EXPECT_EQ(c.default_icon_rgba[0], 0x0D);
  EXPECT_EQ(c.default_icon_rgba[4095], 0xFF);
  ASSERT_EQ(c.updater_endpoints.size(), 1u);
  EXPECT_TRUE(c.updater_endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater_endpoints[0].ends_with("/latest.json"));
  EXPECT_EQ(c.updater_pubkey.size(), 152u);
  EXPECT_EQ(c.protocol_headers.size(), 2u);
  ASSERT_EQ(c.app_acl.size(), 2u);
  EXPECT_EQ(c.app_acl[1].deny, std::vector<std::string_view>{"begin_file_save"});
  ASSERT_EQ(c.capability.size(), 8u);
  for (const auto& e : c.capability) {
    EXPECT_EQ(e.grants[0].window, "main");
    EXPECT_EQ(e.grants[1].remote_pattern, "http://localhost:44631/*");
    // Only the command that opens a URL carries a scope; opener_url_allowed is tested with the
    // permission decisions below.
    EXPECT_EQ(e.scoped, e.command == "plugin:opener|open_url");
  }
  EXPECT_FALSE(c.script_hashes.empty());
}

TEST(AppConfig, SemanticVersions) {
  EXPECT_EQ(ac::parse_semver("1.2.3-rc.1+b5"), (ac::SemVer{1, 2, 3, "rc.1", "b5"}));
  // In order: a part missing, a leading zero, an empty pre-release, a numeric pre-release with a
  // leading zero, an empty part, letters for numbers, and empty build data.
  for (const char* bad : {"0.2", "01.2.3", "1.2.3-", "1.2.3-01", "1..3", "a.b.c", "1.2.3+"}) {
    EXPECT_FALSE(ac::parse_semver(bad).has_value()) << bad;
  }
}

TEST(AppConfig, PermissionDecisions) {
  using ac::Context;
  struct Case {
    std::string command;
    std::string window;
    std::string page;
    bool allowed;
  };
  // Most refused rows change one thing in an allowed one: the window, host, scheme, port, a user
  // name, or a blank after the command. The upper-case row shows that scheme and host are compared
  // without regard to case.
  const std::vector<Case> cases = {
      {"begin_file_save", "main", "http://localhost:44631/x", true},
      {"begin_file_save", "main", "http://localhost:44631/", true},
      {"begin_file_save", "main", "HTTP://LOCALHOST:44631/editor?x#y", true},
      {"begin_file_save", "captcha-solve-0", "http://localhost:44631/", false},
      {"begin_file_save", "tone3000-auth-3", "http://localhost:44631/", false},
      {"begin_file_save", "main", "http://127.0.0.1:44631/", false},
      {"begin_file_save", "main", "https://localhost:44631/", false},
      {"begin_file_save", "main", "http://localhost/", false},
      {"begin_file_save", "main", "http://user@localhost:44631/", false},
      {"plugin:updater|download_and_install", "main", "http://localhost:44631/", false},
      {"plugin:process|exit", "main", "http://localhost:44631/", false},
      {"plugin:process|restart", "main", "http://localhost:44631/", true},
      {"plugin:updater|check", "main", "http://localhost:44631/", true},
      {"plugin:window|start_dragging", "main", "http://localhost:44631/", true},
      {"plugin:event|listen", "main", "http://localhost:44631/", false},
      {"begin_file_save ", "main", "http://localhost:44631/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ac::is_permitted(c.command, {c.window, Context::Remote, c.page}), c.allowed)
        << c.command << " " << c.window << " " << c.page;
  }
  // A local context needs no page address, but the window must still match.
  EXPECT_TRUE(ac::is_permitted("begin_file_save", {"main", Context::Local, ""}));
  EXPECT_FALSE(ac::is_permitted("begin_file_save", {"other", Context::Local, ""}));

  const std::string site(tarvik_desktop_lib::settings::kMakerSite);
  EXPECT_TRUE(ac::opener_url_allowed(site));
  EXPECT_TRUE(ac::opener_url_allowed(site + "/"));
  // The address must be the site itself, with or without the final slash; a prefix match would let
  // the first three through.
  for (const std::string& bad : {site + "/x", site + "?q", site + ":8443", std::string("mailto:a@tarvik.invalid"),
                                 std::string("https://example.invalid/"), std::string("http://tarvik.invalid")}) {
    EXPECT_FALSE(ac::opener_url_allowed(bad)) << bad;
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
