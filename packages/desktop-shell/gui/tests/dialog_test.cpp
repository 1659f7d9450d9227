// The framework's message box and save dialog under a real display server, answered with
// real key presses.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/gui_harness.hpp"

namespace {

using namespace gui_test;
using namespace std::chrono_literals;

// The first shown toplevel of `type` (main thread), or null.
GtkWindow* shown_toplevel(GType type) {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = list; l && !found; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
      found = GTK_WINDOW(l->data);
    }
  }
  g_list_free(list);
  return found;
}

TEST(FrameworkDialogs, MessageBoxShowsTitleAndTextWithOneOkButton) {
  run_app("com.tarvik.test.message", [](fw::App& app) {
    struct Seen {
      std::string title, text;
      GtkMessageType type = GTK_MESSAGE_OTHER;
      bool ok_button = false;
      bool answered_by_key = false;
      int ticks = 0;
    } seen;
    // The box runs a loop of its own: a timer inspects it and presses Return; after five
    // seconds without a key taking effect it answers the box itself (a failure).
    const guint timer = g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<Seen*>(data);
          GtkWindow* box = shown_toplevel(GTK_TYPE_MESSAGE_DIALOG);
          if (++s->ticks > 100) {
            if (box) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_NONE);
            return G_SOURCE_CONTINUE;
          }
          if (!box || !s->title.empty()) return G_SOURCE_CONTINUE;
          if (!gtk_window_is_active(box)) {
            gtk_window_present(box);
            return G_SOURCE_CONTINUE;
          }
          s->title = gtk_window_get_title(box);
          gchar* text = nullptr;
          g_object_get(box, "text", &text, "message-type", &s->type, nullptr);
          s->text = text ? text : "";
          g_free(text);
          GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
          s->ok_button = ok && !gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL) &&
                         !gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
          s->answered_by_key = shell("xdotool key Return") == 0;
          return G_SOURCE_CONTINUE;
        },
        &seen);
    app.message_box("tar.vik", "first line\n\nsecond line");
    g_source_remove(timer);
    EXPECT_LE(seen.ticks, 100) << "the box was not answered by the key";
    EXPECT_TRUE(seen.answered_by_key);
    EXPECT_EQ(seen.title, "tar.vik");
    EXPECT_EQ(seen.text, "first line\n\nsecond line");
    EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
    EXPECT_TRUE(seen.ok_button);
    EXPECT_FALSE(shown_toplevel(GTK_TYPE_MESSAGE_DIALOG));
  });
}

// Drives dialogs with key presses from a timer, since a dialog's question runs a loop of
// its own inside the event that raised it: each step waits until a shown window of its
// type has the keyboard (a chooser step also until no question is up), then runs its
// key presses. After 15 s it answers whatever is up itself, so a stuck run fails rather than hangs.
class KeyDriver {
 public:
  struct Step {
    GType type;
    std::string keys;   // xdotool command lines
    std::string again;  // pressed again every 1.5 s until the next step's window shows
  };
  explicit KeyDriver(std::vector<Step> steps) : steps_(std::move(steps)) {
    timer_ = g_timeout_add(50, +[](gpointer self) -> gboolean { return static_cast<KeyDriver*>(self)->tick(); }, this);
  }
  ~KeyDriver() { g_source_remove(timer_); }
  std::size_t steps_done() const { return next_; }
  const std::string& question() const { return question_; }
  // Runs before the keys of each step.
  std::function<void(std::size_t step)> before_keys;

 private:
  gboolean tick() {
    GtkWindow* question = shown_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    if (++ticks_ > 300) {
      GtkWindow* any = question ? question : shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
      if (any) gtk_dialog_response(GTK_DIALOG(any), GTK_RESPONSE_CANCEL);
      return G_SOURCE_CONTINUE;
    }
    if (next_ >= steps_.size()) return G_SOURCE_CONTINUE;
    const Step& step = steps_[next_];
    GtkWindow* window = shown_toplevel(step.type);
    // A key the previous step's window swallowed (a completion list takes the first
    // Return) is pressed again while this step's window stays away.
    if (!window && next_ > 0 && !steps_[next_ - 1].again.empty() && ++waited_ % 30 == 0) {
      shell(steps_[next_ - 1].again);
    }
    if (!window || (step.type == GTK_TYPE_FILE_CHOOSER_DIALOG && question)) return G_SOURCE_CONTINUE;
    waited_ = 0;
    if (!gtk_window_is_active(window)) {
      gtk_window_present(window);
      return G_SOURCE_CONTINUE;
    }
    if (step.type == GTK_TYPE_MESSAGE_DIALOG) {
      gchar* text = nullptr;
      g_object_get(window, "text", &text, nullptr);
      question_ = text ? text : "";
      g_free(text);
    }
    if (before_keys) before_keys(next_);
    shell(step.keys);
    ++next_;
    return G_SOURCE_CONTINUE;
  }

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  int ticks_ = 0;
  int waited_ = 0;
  guint timer_ = 0;
  std::string question_;
};

// The real chooser, typed into: an existing file is replaced only after the user agrees;
// declining the question keeps the chooser, whose cancel gives none. The chooser has no
// title and no owner, also while a window is open.
TEST(FrameworkDialogs, SaveDialogAsksBeforeReplacingAnExistingFile) {
  unsetenv("TARVIK_FW_DIALOG_ANSWERS");
  ensure_display();
  const std::filesystem::path dir = std::filesystem::path(std::getenv("TARVIK_GUI_TEST_ROOT")) / "save";
  std::filesystem::create_directories(dir);
  const std::string existing = (dir / "exists.bin").string();
  std::ofstream(existing) << "old";
  run_app("com.tarvik.test.save", [&](fw::App& app) {
    struct Round {
      std::atomic<bool> done{false};
      std::optional<std::filesystem::path> chosen;
    };
    auto open = [&app](Round& round) {
      app.spawn_task([&app, &round] {
        round.chosen = app.save_dialog("exists.bin");
        round.done.store(true, std::memory_order_release);
      });
    };
    const GType chooser = GTK_TYPE_FILE_CHOOSER_DIALOG, question = GTK_TYPE_MESSAGE_DIALOG;
    const std::string type_existing =
      "xdotool key ctrl+a && xdotool type --delay 5 '" + existing + "' && xdotool key Return";

    fw::WindowSpec window_spec;
    window_spec.label = "main";
    ASSERT_TRUE(app.build_window(window_spec));
    Round declined;
    {
      KeyDriver keys({{chooser, type_existing, "xdotool key Return"},
                      {question, "xdotool key Escape", ""},
                      {chooser, "xdotool key Escape", ""}});
      bool open_after_declining = false;
      std::optional<std::string> title;
      GtkWindow* owner = nullptr;
      keys.before_keys = [&](std::size_t step) {
        if (step == 0) {
          GtkWindow* dialog = shown_toplevel(chooser);
          const char* text = gtk_window_get_title(dialog);
          title = text ? text : "";
          owner = gtk_window_get_transient_for(dialog);
        }
        if (step == 2) open_after_declining = !declined.done.load(std::memory_order_acquire);
      };
      open(declined);
      ASSERT_TRUE(pump_until([&] { return declined.done.load(std::memory_order_acquire); }, 20s));
      EXPECT_EQ(keys.steps_done(), 3u);
      EXPECT_NE(keys.question().find("already exists"), std::string::npos) << keys.question();
      EXPECT_TRUE(open_after_declining);
      EXPECT_FALSE(declined.chosen);
      EXPECT_EQ(title, "");
      EXPECT_EQ(owner, nullptr);
    }
    Round agreed;
    {
      KeyDriver keys({{chooser, type_existing, "xdotool key Return"}, {question, "xdotool key alt+r", ""}});
      open(agreed);
      ASSERT_TRUE(pump_until([&] { return agreed.done.load(std::memory_order_acquire); }, 20s));
      EXPECT_EQ(keys.steps_done(), 2u);
      EXPECT_EQ(agreed.chosen, std::filesystem::path(existing));
    }
    // The dialog only chooses: the file is untouched.
    EXPECT_EQ(read_all(existing), "old");
  });
}

}  // namespace
