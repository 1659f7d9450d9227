// The build-time configuration and the permission decision.
#include <gtest/gtest.h>

#include "app_config.hpp"
#include "shell_settings.hpp"

namespace {

namespace ac = tarvik_desktop_lib::app_config;

TEST(AppConfig, IdentityIconsUpdaterAndTables) {
  const auto c = ac::make_app_config();
  EXPECT_EQ(c.version, (ac::SemVer{0, 2, 0, "", ""}));
  EXPECT_EQ(c.identifier, "com.tarvik.desktop");
  EXPECT_TRUE(c.windows.empty());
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
    EXPECT_EQ(e.scoped, e.command == "plugin:opener|open_url");
  }
  EXPECT_FALSE(c.script_hashes.empty());
}

TEST(AppConfig, SemanticVersions) {
  EXPECT_EQ(ac::parse_semver("1.2.3-rc.1+b5"), (ac::SemVer{1, 2, 3, "rc.1", "b5"}));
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
  EXPECT_TRUE(ac::is_permitted("begin_file_save", {"main", Context::Local, ""}));
  EXPECT_FALSE(ac::is_permitted("begin_file_save", {"other", Context::Local, ""}));

  const std::string site(tarvik_desktop_lib::settings::kMakerSite);
  EXPECT_TRUE(ac::opener_url_allowed(site));
  EXPECT_TRUE(ac::opener_url_allowed(site + "/"));
  for (const std::string& bad : {site + "/x", site + "?q", site + ":8443", std::string("mailto:a@tarvik.invalid"),
                                 std::string("https://example.invalid/"), std::string("http://tarvik.invalid")}) {
    EXPECT_FALSE(ac::opener_url_allowed(bad)) << bad;
  }
}

}  // namespace
