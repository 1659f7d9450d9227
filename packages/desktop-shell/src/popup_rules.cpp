/*
 * Decides what happens when a page asks for a new window or a popup navigates, working from the
 * address alone. Each rule parses the address, compares scheme, host and path, and returns an
 * action for the caller to carry out. The captcha rules also read a session token from the
 * fragment, and the same token test guards the cancel script.
 */
#include "popup_rules.hpp"

#include "asset_server.hpp"
#include "shell_settings.hpp"

namespace tarvik_desktop_lib {

std::atomic<std::uint64_t> SOLVE_POPUP_COUNTER{0};
std::atomic<std::uint64_t> AUTH_POPUP_COUNTER{0};

namespace {

constexpr std::string_view kSessionKey = "session=";
constexpr std::size_t kTokenLength = 43;

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_token(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (const char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace

PopupHosts PopupHosts::from_settings() {
  return {std::string(settings::kSolveHost), std::string(settings::kSolveStagingHost),
          std::string(settings::kTone3000Host)};
}

bool is_solve_page_host(const url::Url& address, const PopupHosts& hosts) {
  // Rejecting an empty host first keeps an empty configured host from matching.
  if (address.scheme != "https" || address.host.empty()) return false;
  return address.host == hosts.solve || address.host == hosts.solve_staging;
}

bool is_solve_page_host(std::string_view address, const PopupHosts& hosts) {
  const auto u = url::parse(address);
  return u && is_solve_page_host(*u, hosts);
}

std::optional<std::string> solve_session_from_fragment(const url::Url& address) {
  if (!address.fragment) return std::nullopt;
  std::string_view rest = *address.fragment;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    // A part must be exactly 8 + 43 = 51 characters. In "a=1&session=T", with T a 43-character
    // token, the first part fails on length and the second returns T. A malformed session part is
    // skipped, so a later well-formed one can still win.
    if (part.size() == kSessionKey.size() + kTokenLength && part.starts_with(kSessionKey) &&
        is_token(part.substr(kSessionKey.size()))) {
      return std::string(part.substr(kSessionKey.size()));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string> solve_session_from_fragment(std::string_view address) {
  const auto u = url::parse(address);
  if (!u) return std::nullopt;
  return solve_session_from_fragment(*u);
}

NewWindowAction new_window_action(std::string_view address, const PopupHosts& hosts) {
  const auto u = url::parse(address);
  if (!u) return DoNothing{};
  // This test must precede the general https one, which would send the solve page to the browser.
  // A missing token still opens the popup, with an empty session.
  if (u->path == "/captcha-solve.html" && is_solve_page_host(*u, hosts)) {
    return OpenCaptchaPopup{solve_session_from_fragment(*u)};
  }
  if (u->scheme == "https" && !u->host.empty()) {
    if (u->host != hosts.tone3000) return OpenInBrowser{};
    return OpenAuthPopup{};
  }
  return DoNothing{};
}

PopupNavigation captcha_navigation(std::string_view address, const PopupHosts& hosts) {
  const auto u = url::parse(address);
  if (u && u->path == "/captcha-solve-close" && is_solve_page_host(*u, hosts)) return PopupNavigation::CloseAndBlock;
  return PopupNavigation::Allow;
}

PopupNavigation auth_navigation(std::string_view address) {
  const auto u = url::parse(address);
  // Addresses outside the shell's origin, and unparsable ones, are allowed; within that origin
  // only the callback path may load.
  if (!u || !asset_server::is_shell_origin(*u)) return PopupNavigation::Allow;
  if (u->path == "/tone3000-close") return PopupNavigation::CloseAndBlock;
  if (u->path == "/tone3000-callback") return PopupNavigation::Allow;
  return PopupNavigation::Block;
}

std::optional<std::string> captcha_cancel_script(std::string_view token) {
  // The token goes into a quoted script string, and the accepted characters include no quote or
  // backslash that could end or alter it.
  if (!is_token(token)) return std::nullopt;
  return "window.__TARVIK_CAPTCHA_CANCEL__ && window.__TARVIK_CAPTCHA_CANCEL__(\"" + std::string(token) + "\")";
}

}  // namespace tarvik_desktop_lib
