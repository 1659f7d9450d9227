// The menu table and native-command scripts, the popup rules, the drag strip's logic and
// the framework's IPC message decoder.
#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>
#include <variant>

#include "drag_logic.hpp"
#include "ipc_message.hpp"
#include "native_commands.hpp"
#include "popup_rules.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace dl = tarvik_desktop_lib;
namespace nd = tarvik_desktop_lib::native_drag_reserve;
namespace fw = tarvik_platform::desktop;

// The first two hosts lead to the captcha popup and the third to the auth popup in the cases
// below. Every popup test except the auth navigation checks and the token scripts passes them in.
const dl::PopupHosts kHosts{"solve.test", "staging.solve.test", "tone.test"};
// Holds both - and _, so a token with these characters must pass, while /, + and = are refused
// further down.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";  // 43

TEST(NativeCommands, MenuHasSixSubmenusWithTheItemsTextsAndAccelerators) {
  const auto& menu = dl::application_menu();
  // Fatal on a mismatch, because the loop below indexes the menu from 0 to 5.
  ASSERT_EQ(menu.size(), 6u);
  const char* titles[] = {"tar.vik", "File", "Edit", "View", "Window", "Help"};
  // Flattens the menu into one text, so a changed id, label, accelerator or order shows up in a
  // single comparison. An item becomes id=text=accelerator; and a separator becomes |; while
  // entries of other kinds add nothing.
  std::string items;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(menu[i].text, titles[i]);
    for (const auto& e : menu[i].entries) {
      if (e.kind == dl::MenuEntry::Kind::Item) {
        items += std::string(e.id) + "=" + std::string(e.text) + "=" + std::string(e.accelerator) + ";";
      } else if (e.kind == dl::MenuEntry::Kind::Separator) {
        items += "|;";
      }
    }
  }
  // Save, for example, is written save=Save=<Primary>s; and an item without an accelerator ends in
  // =; instead. The bytes E2 80 A6 are the UTF-8 ellipsis, and the = after them is no hex digit,
  // so it ends the escape.
  EXPECT_EQ(items,
            "about=About tar.vik=;|;|;"
            "open-project=Open Project\xE2\x80\xA6=;import-media=Import Audio or MIDI\xE2\x80\xA6=;|;save=Save=<Primary>s;"
            "export-audio=Export Audio\xE2\x80\xA6=;"
            "|;|;duplicate=Duplicate=<Primary>d;delete=Delete=;"
            "toggle-mixer=Toggle Mixer=;toggle-bottom-panel=Toggle Bottom Panel=;"
            "keyboard-shortcuts=Keyboard Shortcuts=;settings=Settings\xE2\x80\xA6=;");
}

TEST(NativeCommands, SixteenConstantScriptsOnlyAboutCarriesCommand) {
  const auto& table = dl::native_commands();
  for (const auto& [id, script] : table) {
    // The about command carries its name twice, as command and as commandId; the other ids are
    // sent as commandId alone.
    const std::string expected =
        id == "about"
            ? "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { command: 'about', "
              "commandId: 'about' } }))"
            : "window.dispatchEvent(new CustomEvent('tarvik:native-command', { detail: { commandId: '" +
                  std::string(id) + "' } }))";
    EXPECT_EQ(script, expected);
    // The lookup by id must return the very text held in the table, so the two cannot drift apart.
    EXPECT_EQ(dl::native_command_script(id), script);
  }
  // These editing ids have scripts although they do not appear among the items of the menu text
  // above.
  for (const char* id : {"cut", "paste", "undo", "redo", "copy"}) EXPECT_TRUE(dl::native_command_script(id));
  // Lookup is exact: another case, a trailing space or an empty id finds nothing, and neither does
  // an IPC command name such as begin_file_save.
  for (const char* id : {"Save", "quit", "", "save ", "begin_file_save"}) EXPECT_FALSE(dl::native_command_script(id));
}

TEST(PopupRules, NewWindowCasesInOrder) {
  using A = dl::NewWindowAction;
  // Scheme and host ignore case and the port does not matter, but the host must match whole:
  // solve.test.evil and evilsolve.test go to the browser. The captcha path must match exactly, so
  // a trailing slash also means the browser, whereas the auth host is taken with any path tried
  // here. A captcha URL without a token still opens the popup. Plain http, even on a known host,
  // gives no action.
  struct Case {
    std::string url;
    int kind;  // variant index: captcha, browser, auth, nothing
  } cases[] = {
      {"https://solve.test/captcha-solve.html#session=" + kToken, 0},
      {"https://STAGING.solve.test:8443/captcha-solve.html", 0},
      {"https://other.example/captcha-solve.html", 1},
      {"https://solve.test.evil/captcha-solve.html", 1},
      {"https://evilsolve.test/captcha-solve.html", 1},
      {"https://solve.test/captcha-solve.html/", 1},
      {"https://tone.test/oauth", 2},
      {"HTTPS://TONE.test:444/x?y#z", 2},
      {"https://user:pw@tone.test/", 2},
      {"http://localhost:44631/captcha-solve.html", 3},
      {"http://solve.test/captcha-solve.html", 3},
      {"mailto:a@b", 3},
      {"about:blank", 3},
      {"https:///x", 1},  // read as https://x/, as a browser reads it
      {"https:", 3},
      {"https://", 3},
      {"", 3},
      {"not a url", 3},
  };
  for (const auto& c : cases) {
    const A a = dl::new_window_action(c.url, kHosts);
    // The index follows the order of the variant's alternatives, so reordering them changes the
    // numbers expected in the table.
    EXPECT_EQ(static_cast<int>(a.index()), c.kind) << c.url;
  }
  // std::get throws if another alternative is held, so this also fails when the URL no longer
  // opens the captcha popup.
  const auto a = dl::new_window_action("https://solve.test/captcha-solve.html#session=" + kToken, kHosts);
  EXPECT_EQ(std::get<dl::OpenCaptchaPopup>(a).token, kToken);
}

TEST(PopupRules, SolveTokenIsTheFirstQualifyingFragmentPart) {
  const std::string base = "https://solve.test/captcha-solve.html";
  // One character short. Adding one more brings it back to 43, so the cases with /, + and = fail
  // on the character and not on the length.
  const std::string t42 = kToken.substr(0, 42);
  // A part that does not qualify is skipped and the search goes on: with a bad session part
  // followed by a good one, the good one wins. The key is case-sensitive, and 100000 empty parts
  // before the token must not stop the search.
  struct Case {
    std::string fragment;
    std::optional<std::string> token;
  } cases[] = {
      {"#a=1&session=" + kToken + "&b=2", kToken},
      {"#session=" + t42, std::nullopt},
      {"#session=" + kToken + "A", std::nullopt},
      {"#session=" + t42 + "/", std::nullopt},
      {"#session=" + t42 + "+", std::nullopt},
      {"#session=" + t42 + "=", std::nullopt},
      {"#session=" + t42 + "/&session=" + kToken, kToken},
      {"#&&session=" + kToken, kToken},
      {"#SESSION=" + kToken, std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"#" + std::string(100000, '&') + "session=" + kToken, kToken},
  };
  for (const auto& c : cases) EXPECT_EQ(dl::solve_session_from_fragment(base + c.fragment), c.token) << c.fragment;
}

TEST(PopupRules, NavigationRulesOfBothPopups) {
  using N = dl::PopupNavigation;
  // Closing needs https, one of the two solve hosts and the exact path; port, query and fragment
  // are ignored. Whatever misses one of these is allowed to load, so the popup can visit other
  // sites.
  EXPECT_EQ(dl::captcha_navigation("https://solve.test/captcha-solve-close", kHosts), N::CloseAndBlock);
  EXPECT_EQ(dl::captcha_navigation("https://staging.solve.test:9/captcha-solve-close?x#y", kHosts), N::CloseAndBlock);
  EXPECT_EQ(dl::captcha_navigation("https://other.test/captcha-solve-close", kHosts), N::Allow);
  EXPECT_EQ(dl::captcha_navigation("http://solve.test/captcha-solve-close", kHosts), N::Allow);
  EXPECT_EQ(dl::captcha_navigation("https://solve.test/captcha-solve-close/", kHosts), N::Allow);
  EXPECT_EQ(dl::captcha_navigation("https://solve.test/", kHosts), N::Allow);
  EXPECT_EQ(dl::auth_navigation("http://localhost:44631/tone3000-callback?code=1"), N::Allow);
  EXPECT_EQ(dl::auth_navigation("http://localhost:44631/tone3000-callback#f"), N::Allow);
  EXPECT_EQ(dl::auth_navigation("http://localhost:44631/tone3000-close"), N::CloseAndBlock);
  EXPECT_EQ(dl::auth_navigation("http://LOCALHOST:44631/tone3000-close?x"), N::CloseAndBlock);
  EXPECT_EQ(dl::auth_navigation("http://localhost:44631/"), N::Block);
  EXPECT_EQ(dl::auth_navigation("http://localhost:44631/index.html"), N::Block);
  EXPECT_EQ(dl::auth_navigation("http://localhost:44632/tone3000-close"), N::Allow);
  EXPECT_EQ(dl::auth_navigation("http://127.0.0.1:44631/"), N::Allow);
  EXPECT_EQ(dl::auth_navigation("https://tone.test/login"), N::Allow);
  EXPECT_EQ(dl::auth_navigation("about:blank"), N::Allow);
}

TEST(PopupRules, ScriptsTakeOnlyAWellFormedToken) {
  EXPECT_EQ(dl::kIpcProbeScript.size(), 73u);
  EXPECT_EQ(dl::captcha_cancel_script(kToken),
            "window.__TARVIK_CAPTCHA_CANCEL__ && window.__TARVIK_CAPTCHA_CANCEL__(\"" + kToken + "\")");
  // The token lands inside a double-quoted JavaScript string, where a quote would end the string
  // early. This one has the right length of 43, so the character check must refuse it.
  EXPECT_FALSE(dl::captcha_cancel_script(kToken.substr(0, 42) + "\""));
  EXPECT_FALSE(dl::captcha_cancel_script(kToken + "x"));
}

TEST(DragStrip, FrameIsTheTopTwelvePointsAtFullWidth) {
  const auto a = nd::strip_frame(1440, 900);
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(a.height, 12);
  EXPECT_EQ(a.width, 1440);
  // A window lower than 12 points gets a strip of its own height, down to 0.
  EXPECT_EQ(nd::strip_frame(300, 8).height, 8);
  EXPECT_EQ(nd::strip_frame(300, 0).height, 0);
}

TEST(DragStrip, LogicTable) {
  using W = nd::WindowAction;
  // Any click count but 2 starts the drag at once on mouse down, and the release then does
  // nothing, whatever the preference says.
  for (int count : {1, 3, 4}) {
    nd::DragStripLogic l;
    EXPECT_EQ(l.mouse_down(count, 5, 5), W::Drag) << count;
    EXPECT_EQ(l.mouse_up(std::string_view("minimize")), W::None);
  }
  // Values are matched without regard to case. Unset, empty and unknown values all fall back to
  // toggling the maximized state.
  struct Pref {
    std::optional<std::string_view> value;
    W action;
  } prefs[] = {{"minimize", W::Minimize}, {"MiniMize", W::Minimize}, {"none", W::None},
               {"NONE", W::None},         {std::nullopt, W::ToggleMaximize}, {"toggle-maximize", W::ToggleMaximize},
               {"lower", W::ToggleMaximize}, {"", W::ToggleMaximize}};
  for (const auto& p : prefs) {
    nd::DragStripLogic l;
    EXPECT_EQ(l.mouse_down(2, 10, 10), W::None);
    // A double click stays pending until the pointer has moved more than 2 points: 12 - 10 is
    // exactly 2, so the release still performs the preferred action.
    EXPECT_EQ(l.mouse_dragged(12, 10), W::None);  // exactly 2.0
    EXPECT_EQ(l.mouse_up(p.value), p.action) << (p.value ? *p.value : "unset");
    EXPECT_FALSE(l.pending());
  }
  nd::DragStripLogic l;
  EXPECT_EQ(l.mouse_down(2, 10, 10), W::None);
  // A move of 2.01 passes the limit and turns the double click into a drag. The drag is reported
  // once, and neither further moves nor the release give another action.
  EXPECT_EQ(l.mouse_dragged(12.01, 10), W::Drag);
  EXPECT_EQ(l.mouse_dragged(30, 10), W::None);
  EXPECT_EQ(l.mouse_up(std::string_view("minimize")), W::None);
  EXPECT_TRUE(nd::DragStripLogic::accepts_first_mouse());
}

TEST(IpcMessage, DecodesTheMessageAndRefusesAnyOtherShape) {
  const auto ok = fw::decode_ipc_message(R"({"cmd":"begin_file_save","args":{"filename":"a","byteLength":5},"key":"k"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "begin_file_save");
  EXPECT_EQ(ok->key, "k");
  EXPECT_EQ(fw::args_text(*ok), R"({"filename":"a","byteLength":5})");
  // Null arguments read as an empty object.
  EXPECT_EQ(fw::args_text(*fw::decode_ipc_message(R"({"cmd":"x","args":null,"key":""})")), "{}");
  for (const char* bad : {"", "nope", "[]", "{}", R"({"cmd":1,"key":"k"})", R"({"cmd":"x"})",
                          R"({"cmd":"x","key":5})", R"({"cmd":"x","key":"k"} x)"}) {
    EXPECT_FALSE(fw::decode_ipc_message(bad)) << bad;
  }
  // The JSON takes 21 bytes and the length 22 takes in the NUL after it, which counts as trailing
  // text. Without the explicit length the view would stop before the NUL.
  EXPECT_FALSE(fw::decode_ipc_message(std::string_view("{\"cmd\":\"x\",\"key\":\"k\"}\0", 22)));
  // Well-formed JSON whose filler alone is as long as the limit, so its size is what gets it
  // refused.
  const std::string huge = R"({"cmd":"x","key":"k","args":")" + std::string(fw::kMaxIpcMessageBytes, 'a') + "\"}";
  EXPECT_EQ(fw::decode_ipc_message(huge).error(), fw::kMessageTooLarge);
}

TEST(IpcMessage, KeysComeFromTheRandomSourceOrNotAtAll) {
  // A failing source gives no key (so every message is refused), never a weaker one.
  EXPECT_EQ(fw::ipc_key([](std::span<unsigned char>) { return false; }), std::nullopt);
  // A predictable source makes the encoding checkable: 24 bytes, the last 23 * 11 = 253 or fd,
  // become 48 lowercase hex digits. Byte 11 gives 0b, so leading zeros are kept.
  const auto fixed = fw::ipc_key([](std::span<unsigned char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 11);
    return true;
  });
  EXPECT_EQ(fixed, "000b16212c37424d58636e79848f9aa5b0bbc6d1dce7f2fd");
  const auto a = fw::ipc_key(fw::fill_from_system), b = fw::ipc_key(fw::fill_from_system);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_NE(*a, *b);
  // The posted key against the current one: equal keys only, and no empty current key.
  EXPECT_TRUE(fw::same_key(*a, *a));
  EXPECT_FALSE(fw::same_key(*b, *a));
  // A matching prefix is not enough; one digit fewer or one more is refused.
  EXPECT_FALSE(fw::same_key(a->substr(0, 47), *a));
  EXPECT_FALSE(fw::same_key(*a + "0", *a));
  // Before a key has been set, even an empty posted key must not match.
  EXPECT_FALSE(fw::same_key("", ""));
  EXPECT_FALSE(fw::same_key("x", ""));
  // Length in UTF-16 units, before any copy: above the byte limit is refused outright.
  EXPECT_FALSE(fw::ipc_text_too_large(static_cast<double>(fw::kMaxIpcMessageBytes)));
  EXPECT_TRUE(fw::ipc_text_too_large(static_cast<double>(fw::kMaxIpcMessageBytes) + 1));
  // Comparisons with NaN are false, so a plain "greater than the limit" test would let it through.
  EXPECT_TRUE(fw::ipc_text_too_large(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(fw::ipc_text_too_large(std::numeric_limits<double>::infinity()));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
