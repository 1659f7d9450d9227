// Who may send IPC messages from the main window: the entry point exists only in the
// shell's own pages, every committed load has a key of its own, and each message is judged
// on the address its sending document committed with, never on the view's current
// address. A plugin in the updater's place records every message that reached a handler.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run.hpp"
#include "support/gui_harness.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace gui_test;
namespace dl = tarvik_desktop_lib;
using namespace std::chrono_literals;

// The messages that reached the handler: their "from" argument and the address the
// permission check judged.
using Reached = std::vector<std::pair<std::string, std::string>>;

fw::Plugin recording_updater(std::shared_ptr<Reached> reached) {
  fw::Plugin p;
  p.name = "updater";
  p.invoke = [reached](fw::App&, std::string_view command, fw::IpcCall& call) {
    if (command != "check") return false;
    const auto& args = call.args();
    const auto from = args.is_object() ? args.find("from") : args.end();
    reached->emplace_back(from != args.end() && from->is_string() ? from->get<std::string>() : "?", call.page_url());
    call.resolve("reached");
    return true;
  };
  return p;
}

int reached_from(const Reached& reached, const std::string& from) {
  int n = 0;
  for (const auto& [sender, page] : reached) n += sender == from ? 1 : 0;
  return n;
}

// A message posted straight to the window's handler, as a page without the entry point
// can; the answer lands in window.__answer.
const char* const kRawPost =
    "(window.__answer = '', window.webkit.messageHandlers.tarvikIpc.postMessage(JSON.stringify("
    "{cmd: 'plugin:updater|check', args: {from: 'other'}, key: ''})).then("
    "function(r) { window.__answer = 'ok ' + r; }, function(e) { window.__answer = 'err ' + e.message; }), 1)";

TEST(ShellIpcSender, PagesOfOtherOriginsInTheMainWindowHaveNoIpcObject) {
  PageServer server({{"/", test_page()}});
  PageServer other_port({{"/", test_page()}}, 0);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(other_port.ok());
  auto reached = std::make_shared<Reached>();
  run_app(
      "com.tarvik.test.ipc.origins",
      [&](fw::App& app) {
        const fw::Window w = open_main(app);
        EXPECT_EQ(eval_json(w, "typeof window.tarvikIpc"), "\"object\"");
        // Another host on the shell's port, the shell's host on another port, another scheme.
        const std::string others[] = {"http://127.0.0.1:44631/",
                                      "http://localhost:" + std::to_string(other_port.port()) + "/",
                                      https_url(kHosts.solve, "/elsewhere")};
        for (const auto& address : others) {
          webkit_web_view_load_uri(w.webview(), address.c_str());
          ASSERT_TRUE(loaded(w, address)) << address;
          EXPECT_EQ(eval_json(w, "[typeof window.tarvikIpc, typeof window.__tarvikIpcAdopt, "
                                 "typeof window.__tarvikIpcKey].join(' ')"),
                    "\"undefined undefined undefined\"")
              << address;
          eval_json(w, kRawPost);
          EXPECT_TRUE(pump_until([&] { return eval_json(w, "window.__answer") == "\"err command not allowed\""; }))
              << address << " " << eval_json(w, "window.__answer").value_or("none");
        }
        // Back on the shell's page, its IPC works again.
        webkit_web_view_load_uri(w.webview(), "http://localhost:44631/");
        ASSERT_TRUE(loaded(w, "http://localhost:44631/"));
        eval_json(w, "(call('plugin:updater|check', {from: 'shell'}), 1)");
        EXPECT_TRUE(wait_log(w, "ok plugin:updater|check \"reached\"")) << page_log(w);
      },
      [&](fw::Builder& builder) { builder.plugin(recording_updater(reached)); });
  EXPECT_EQ(reached_from(*reached, "other"), 0);
  EXPECT_EQ(reached_from(*reached, "shell"), 1);
}

// The other origin's page: start(navigate) keeps posting until its document is replaced,
// with the entry point when it has one, else straight to the handler with any key it was
// handed; with `navigate` it first starts a navigation to the shell's slow page itself.
// What came back is counted in the origin's local storage.
const char* const kOtherPage = R"(<!doctype html><html><body><script>
var handed = '';
Object.defineProperty(window, '__tarvikIpcAdopt', {value: function(k) { handed = String(k); }});
function bump(name) { localStorage.setItem(name, String(Number(localStorage.getItem(name) || 0) + 1)); }
function post() {
  var answer;
  if (window.tarvikIpc) {
    answer = window.tarvikIpc.invoke('plugin:updater|check', {from: 'other'});
  } else {
    answer = window.webkit.messageHandlers.tarvikIpc.postMessage(JSON.stringify(
      {cmd: 'plugin:updater|check', args: {from: 'other'}, key: handed || String(window.__tarvikIpcKey || '')}));
  }
  bump('sent');
  answer.then(function() { bump('passed'); },
              function(e) { bump(e.message === 'command not allowed' ? 'refused' : 'passed'); });
}
function start(navigate) {
  localStorage.clear();
  if (navigate) location.href = 'http://localhost:44631/slow-shell.html';
  for (var i = 0; i < 20; i++) post();
  setInterval(post, 5);
}
</script></body></html>)";

TEST(ShellIpcSender, MessagesPostedWhileNavigatingToTheShellAreRefusedAndTheShellKeepsWorking) {
  // The shell's page calls while it is still loading (before its key can have arrived).
  PageServer server(
      {{"/slow-shell.html", test_page("<script>call('plugin:updater|check', {from: 'shell-load'});</script>")}});
  PageServer other_port({{"/other.html", kOtherPage}}, 0);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(other_port.ok());
  const std::string other = "http://localhost:" + std::to_string(other_port.port()) + "/other.html";
  const std::string shell_page = "http://localhost:44631/slow-shell.html";
  // Who starts the navigation to the shell's page: the other page itself, or the
  // embedder (the view then shows the shell's address while the other page still runs).
  const struct {
    const char* by;
    bool page_navigates;
  } rounds[] = {{"the page", true}, {"the embedder", false}};
  auto reached = std::make_shared<Reached>();
  std::vector<std::string> counts;
  run_app(
      "com.tarvik.test.ipc.navigation",
      [&](fw::App& app) {
        auto built = app.build_window(dl::main_window_spec(other, kHosts));
        ASSERT_TRUE(built);
        const fw::Window w = *built;
        for (const auto& round : rounds) {
          ASSERT_TRUE(loaded(w, other)) << round.by;
          // The shell's page answers after a second; the other page posts all that time.
          eval_json(w, std::string("(start(") + (round.page_navigates ? "true" : "false") + "), 1)");
          if (!round.page_navigates) webkit_web_view_load_uri(w.webview(), shell_page.c_str());
          ASSERT_TRUE(loaded(w, shell_page)) << round.by;
          EXPECT_TRUE(wait_log(w, "ok plugin:updater|check \"reached\"")) << round.by << page_log(w);
          // What the other page's messages got back, from its origin's storage.
          webkit_web_view_load_uri(w.webview(), other.c_str());
          ASSERT_TRUE(loaded(w, other)) << round.by;
          counts.push_back(eval_json(w, "['sent', 'refused', 'passed'].map(function(n) { return n + '=' + "
                                        "Number(localStorage.getItem(n) || 0); }).join(' ') + ' '")
                               .value_or(""));
        }
        // The shell's page across reloads: each new document's own calls, during and after
        // its load, pass.
        webkit_web_view_load_uri(w.webview(), shell_page.c_str());
        ASSERT_TRUE(loaded(w, shell_page));
        for (int reload = 0; reload < 2; ++reload) {
          eval_json(w, "(call('plugin:updater|check', {from: 'shell'}), window.__before_reload = 1)");
          ASSERT_TRUE(pump_until([&] { return reached_from(*reached, "shell") == reload + 1; }));
          webkit_web_view_reload(w.webview());
          ASSERT_TRUE(pump_until([&] {
            return eval_json(w, "typeof window.__before_reload + ' ' + document.readyState") == "\"undefined complete\"";
          })) << page_log(w);
          EXPECT_TRUE(wait_log(w, "ok plugin:updater|check \"reached\"")) << page_log(w);
        }
        eval_json(w, "(call('plugin:updater|check', {from: 'shell'}), 1)");
        EXPECT_TRUE(pump_until([&] { return reached_from(*reached, "shell") == 3; }));
      },
      [&](fw::Builder& builder) { builder.plugin(recording_updater(reached)); });
  EXPECT_EQ(reached_from(*reached, "other"), 0);
  EXPECT_EQ(reached_from(*reached, "shell-load"), 5);
  EXPECT_EQ(reached_from(*reached, "shell"), 3);
  for (const auto& [sender, page] : *reached) EXPECT_EQ(page, shell_page) << sender;
  // Every answer the other page saw was the refusal; messages still unanswered when its
  // document went got none.
  ASSERT_EQ(counts.size(), std::size(rounds));
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_NE(counts[i].find(" passed=0 "), std::string::npos) << rounds[i].by << ": " << counts[i];
    EXPECT_EQ(counts[i].find("sent=0 "), std::string::npos) << rounds[i].by << ": " << counts[i];
    EXPECT_EQ(counts[i].find("refused=0 "), std::string::npos) << rounds[i].by << ": " << counts[i];
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
