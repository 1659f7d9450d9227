// The window side's decisions over outside text: the IPC message decoder and the
// permission decision (fuzzed labels, page addresses and command keys), the new-window
// rule, the popups' navigation rules and the solve token. Each checks what its callers
// rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "app_config.hpp"
#include "file_save.hpp"
#include "ipc_message.hpp"
#include "popup_rules.hpp"

namespace ac = tarvik_desktop_lib::app_config;
namespace dl = tarvik_desktop_lib;
namespace fw = tarvik_platform::desktop;

namespace {

bool token_ok(const std::string& t) {
  if (t.size() != 43) return false;
  for (const char c : t) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

// Splits the input at the first two NUL bytes.
std::string_view field(std::string_view& rest) {
  const auto nul = rest.find('\0');
  const auto out = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const dl::PopupHosts hosts{"solve.test", "staging.solve.test", "tone.test"};
  switch (data[0] % 3) {
    case 0: {
      const auto message = fw::decode_ipc_message(text);
      if (message) {
        (void)fw::args_text(*message);
        (void)tarvik_desktop_lib::file_save::decode_begin_arguments(fw::args_text(*message));
      }
      break;
    }
    case 1: {
      const std::string command(field(text));
      const std::string label(field(text));
      const ac::Invoker invoker{label, ac::Context::Remote, std::string(text)};
      const bool allowed = ac::is_permitted(command, invoker);
      // Only the main window, only the eight commands, only the shell's origin.
      if (allowed) {
        const auto page = tarvik_desktop_lib::url::parse(text);
        if (label != "main" || !page || page->scheme != "http" || page->host != "localhost" || page->port != 44631) {
          std::abort();
        }
      }
      if (ac::opener_url_allowed(text) && text.find('#') != std::string_view::npos) std::abort();
      break;
    }
    case 2: {
      const auto action = dl::new_window_action(text, hosts);
      if (const auto* c = std::get_if<dl::OpenCaptchaPopup>(&action)) {
        if (!dl::is_solve_page_host(text, hosts)) std::abort();
        if (c->token && !token_ok(*c->token)) std::abort();
      }
      if (const auto token = dl::solve_session_from_fragment(text)) {
        if (!token_ok(*token) || !dl::captcha_cancel_script(*token)) std::abort();
      }
      (void)dl::captcha_navigation(text, hosts);
      (void)dl::auth_navigation(text);
      break;
    }
  }
  return 0;
}
