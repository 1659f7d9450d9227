// The main page's new-window rule and the two popups: the decisions are popup_rules'
// pure functions; this file carries them out with the framework.
#include <memory>
#include <variant>

#include "diag.hpp"
#include "run.hpp"

namespace tarvik_desktop_lib {

namespace {

void shell_line(std::string_view text) { tarvik_common::diag::write_line(tarvik_common::diag::kShell, text); }

}  // namespace

// Returns before the windows are closed: each close is a task of its own, holding its own copy of
// the window handle.
void close_popups_with_prefix(const fw::App& app, std::string_view prefix) {
  for (const auto& w : app.windows()) {
    if (!w.label().starts_with(prefix)) continue;
    app.spawn_task([w] { (void)w.close(); });
  }
}

// The label is looked up when the task runs, so a popup that has gone by then is skipped. Being
// deferred, it can be called from the popup's own navigation handler.
void close_popup(const fw::App& app, std::string label) {
  app.spawn_task([app, label = std::move(label)] {
    if (const auto w = app.get_window(label)) (void)w->close();
  });
}

namespace ipc_probe {
// The main window is looked up at destruction time; if it is gone by then, nothing is run.
void probe_on_popup_close(const fw::Window& popup, const fw::App& app) {
  popup.on_destroyed([app] {
    if (const auto main = app.get_window("main"))
      (void)main->eval_in_ipc_origin(std::string(kIpcProbeScript));
  });
}
}  // namespace ipc_probe

// Tells the main page when a popup ends unsolved. `solved` is shared with the popup's navigation
// handler, which sets it before asking for the close; a popup closed with the flag still false
// runs the cancel script, provided the request carried a token.
void notify_captcha_cancel(const fw::Window& popup, const fw::App& app, std::optional<std::string> token,
                           std::shared_ptr<bool> solved) {
  popup.on_destroyed([app, token = std::move(token), solved] {
    if (*solved || !token) return;
    const auto script = captcha_cancel_script(*token);
    if (!script) return;
    if (const auto main = app.get_window("main")) (void)main->eval_in_ipc_origin(*script);
  });
}

// Carries out one of three actions; for any other result nothing is opened.
void decide_new_window(fw::App& app, const fw::NewWindowRequest& request, const PopupHosts& hosts) {
  const auto action = new_window_action(request.url, hosts);
  if (const auto* captcha = std::get_if<OpenCaptchaPopup>(&action)) {
    // Closing an earlier unsolved popup also runs its destroy handler, so its token is cancelled.
    close_popups_with_prefix(app, kCaptchaPrefix);
    // The earlier popup may still be open, as its close is only queued, so the new one needs a
    // label of its own. A counter at 7 gives the prefix followed by "7", and the next popup gets
    // 8.
    const auto n = SOLVE_POPUP_COUNTER.fetch_add(1);
    const std::string label = std::string(kCaptchaPrefix) + std::to_string(n);
    auto solved = std::make_shared<bool>(false);
    fw::WindowSpec spec;
    spec.label = label;
    spec.url = request.url;
    spec.title = kCaptchaTitle;
    spec.inner_size = {kCaptchaWidth, kCaptchaHeight};
    spec.theme = fw::Theme::Dark;
    // Captures copies, since the handler outlives this call. The first address that is not allowed
    // marks the popup solved, queues its close and is itself never loaded.
    spec.on_navigation = [app, label, solved, hosts](const std::string& address) {
      if (captcha_navigation(address, hosts) == PopupNavigation::Allow) return fw::Navigation::Allow;
      *solved = true;
      close_popup(app, label);
      return fw::Navigation::Block;
    };
    auto built = app.build_window(std::move(spec));
    if (!built) return shell_line("failed to open captcha solve popup: " + built.error());
    // The destroy handlers need the built window, so a failed build returns above without them.
    ipc_probe::probe_on_popup_close(*built, app);
    notify_captcha_cancel(*built, app, captcha->token, solved);
    return;
  }
  if (std::holds_alternative<OpenInBrowser>(action)) {
    const auto opened = app.open_url(request.url);
    if (!opened) shell_line("failed to open external URL in browser: " + opened.error());
    return;
  }
  if (std::holds_alternative<OpenAuthPopup>(action)) {
    close_popups_with_prefix(app, kAuthPrefix);
    const auto n = AUTH_POPUP_COUNTER.fetch_add(1);
    const std::string label = std::string(kAuthPrefix) + std::to_string(n);
    fw::WindowSpec spec;
    spec.label = label;
    spec.url = request.url;
    spec.title = kAuthTitle;
    spec.on_navigation = [app, label](const std::string& address) {
      // CloseAndBlock ends the popup, while Block refuses the address and leaves it open.
      switch (auth_navigation(address)) {
        case PopupNavigation::Allow: return fw::Navigation::Allow;
        case PopupNavigation::CloseAndBlock: close_popup(app, label); return fw::Navigation::Block;
        case PopupNavigation::Block: return fw::Navigation::Block;
      }
      return fw::Navigation::Block;
    };
    // Size and position are set only if the page asked for them; otherwise the spec's defaults
    // hold.
    if (request.size) spec.inner_size = request.size;
    if (request.position) spec.position = request.position;
    auto built = app.build_window(std::move(spec));
    if (!built) return shell_line("failed to open TONE3000 auth popup: " + built.error());
    ipc_probe::probe_on_popup_close(*built, app);
  }
}

}  // namespace tarvik_desktop_lib
