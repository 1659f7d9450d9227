// The main page's new-window rule, the two popups' navigation rules and the scripts their
// close listeners evaluate in the main page. Pure decisions over parsed addresses; the
// window side carries them out (the shell's GUI library).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "url.hpp"

namespace tarvik_desktop_lib {

// Popup counters: each open (or attempt) takes the current value for the label.
extern std::atomic<std::uint64_t> SOLVE_POPUP_COUNTER;
extern std::atomic<std::uint64_t> AUTH_POPUP_COUNTER;

inline constexpr std::string_view kCaptchaPrefix = "captcha-solve-";
inline constexpr std::string_view kAuthPrefix = "tone3000-auth-";
inline constexpr std::string_view kCaptchaTitle = "Verify you're human";
inline constexpr std::string_view kAuthTitle = "Connect TONE3000";
inline constexpr double kCaptchaWidth = 340;
inline constexpr double kCaptchaHeight = 540;

inline constexpr std::string_view kIpcProbeScript =
    "window.__TARVIK_IPC_PROBE__ && window.__TARVIK_IPC_PROBE__(\"popup-close\")";

// The three hosts the rules compare against (whole host names, lower case).
struct PopupHosts {
  std::string solve;
  std::string solve_staging;
  std::string tone3000;
  // The build's settings.
  static PopupHosts from_settings();
};

// Any thread: https and a host equal to one of the two solve hosts (ports and paths
// ignored).
bool is_solve_page_host(const url::Url& address, const PopupHosts& hosts);
bool is_solve_page_host(std::string_view address, const PopupHosts& hosts);

// Any thread: the first "&"-separated part of the fragment that is "session=" and 43
// characters of [A-Za-z0-9_-]: those 43 characters.
std::optional<std::string> solve_session_from_fragment(const url::Url& address);
std::optional<std::string> solve_session_from_fragment(std::string_view address);

// What `decide_new_window` does besides refusing the request.
struct OpenCaptchaPopup {
  std::optional<std::string> token;
};
struct OpenInBrowser {};
struct OpenAuthPopup {};
struct DoNothing {};
using NewWindowAction = std::variant<OpenCaptchaPopup, OpenInBrowser, OpenAuthPopup, DoNothing>;

// Any thread: the first of the four cases that applies.
NewWindowAction new_window_action(std::string_view address, const PopupHosts& hosts);

enum class PopupNavigation { Allow, Block, CloseAndBlock };

// Any thread: the captcha popup's rule ("/captcha-solve-close" on a solve host closes it,
// solved; all else loads).
PopupNavigation captcha_navigation(std::string_view address, const PopupHosts& hosts);
// Any thread: the sign-in popup's rule (other origins load; on the shell's origin
// "/tone3000-close" closes, "/tone3000-callback" loads, the rest is blocked).
PopupNavigation auth_navigation(std::string_view address);

// Any thread: the cancel script for a token of 43 characters of [A-Za-z0-9_-]; none for
// any other text, so no outside text ever enters an evaluated script.
std::optional<std::string> captcha_cancel_script(std::string_view token);

}  // namespace tarvik_desktop_lib
