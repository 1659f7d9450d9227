#include "shell.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "app_config.hpp"
#include "diag.hpp"
#include "embedded_assets.hpp"
#include "engine_host.hpp"
#include "native_drag_reserve.hpp"
#include "run.hpp"
#include "shell_services.hpp"
#include "updater_plugin.hpp"
#include "url.hpp"

namespace tarvik_desktop_lib {

namespace {

[[noreturn]] void fatal(std::string_view text, int status) {
  tarvik_common::diag::write_line(tarvik_common::diag::kShell, text);
  std::fflush(stdout);
  std::_Exit(status);
}

// The application context: the configuration and the embedded bundle's lookup table.
struct Context {
  app_config::AppConfig config;
  std::size_t asset_count = 0;
};

struct ContextJob {
  std::optional<Context> context;
  std::string error;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    Context context{app_config::make_app_config(), embedded_assets::keys().size()};
    job->context.emplace(std::move(context));
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// Constructs the context on a thread with an 8 MiB stack and waits for it.
Context construct_context() {
  pthread_attr_t attr;
  ContextJob job;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, build_context, &job) != 0) {
    fatal("unable to create thread with 8MiB stack", 101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) fatal("cannot construct the application context: " + job.error, 101);
  return std::move(*job.context);
}

}  // namespace

std::string main_page_address(const char* probe) {
  const std::string_view value = probe ? probe : "";
  const bool plain = value.empty() || value == "0";
  return std::string(kShellOrigin) + (plain ? "/" : "/probe.html");
}

std::expected<void, std::string> setup_shell(fw::App& app, std::string address, file_save::FileSaveBroker broker) {
  // 1. The menu and its handler.
  if (auto menu = install_menu(app); !menu) return menu;

  // 2-11. The local services, the engine host and the dispatcher.
  shell_services::Environment environment{[&app] { return app.data_dir(); },
                                          [&app] { return app.resource_dir(); }, nullptr};
  const auto started = shell_services::start(environment, broker);
  if (!started) {
    app.message_box(app_config::kProductName, shell_services::server_failure_text(started.error().error));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }

  // 12. The main window, after the dispatcher.
  if (!url::parse(address)) return std::unexpected("invalid main page address " + address);
  auto main = app.build_window(main_window_spec(std::move(address), PopupHosts::from_settings()));
  if (!main) return std::unexpected(main.error());

  // 13. The drag strip.
  return native_drag_reserve::install(*main);
}

void focus_main_window(fw::App& app, const std::vector<std::string>&, const std::string&) {
  const auto main = app.get_window(app_config::kMainWindow);
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void shutdown_services(fw::App&, const fw::RunEvent& event, const file_save::FileSaveBroker& broker) {
  if (event.kind != fw::RunEventKind::Exit) return;
  broker.shutdown();
  engine_host::shutdown();
}

int run() {
  // 1. The main page.
  std::string address = main_page_address(std::getenv("TARVIK_PROBE"));

  // 2. One broker: the framework's state, the setup step's and the exit hook's handles.
  auto state_handle = std::make_shared<file_save::FileSaveBroker>();
  file_save::FileSaveBroker setup_handle = *state_handle;
  file_save::FileSaveBroker exit_handle = *state_handle;

  // 3-7. The builder, the state, the router, the plugins and the setup step.
  fw::Builder builder{std::string(app_config::kIdentifier)};
  builder.manage(state_handle);
  builder.invoke_handler(route_shell_command);
  builder.single_instance(
      [](fw::App& app, std::vector<std::string> argv, std::string cwd) { focus_main_window(app, argv, cwd); });
  builder.plugin(fw::opener_plugin(app_config::opener_url_allowed));
  builder.plugin(fw::process_plugin());
  builder.plugin(fw::window_plugin());
  builder.plugin(updater_plugin());
  builder.setup([address = std::move(address), broker = std::move(setup_handle)](fw::App& app) mutable {
    return setup_shell(app, std::move(address), std::move(broker));
  });

  // 8. The context, on its own thread.
  const Context context = construct_context();
  (void)context;
  builder.permissions(shell_permission);

  // 9. The application.
  static char program[] = "tarvik-desktop";
  char* argv[] = {program, nullptr};
  auto app = builder.build(1, argv);
  if (!app) fatal("error while running tar.vik desktop shell: " + app.error(), 101);

  // 10. The loop, with the exit hook.
  return fw::run(*app, [broker = std::move(exit_handle)](fw::App& a, const fw::RunEvent& event) {
    shutdown_services(a, event, broker);
  });
}

}  // namespace tarvik_desktop_lib
