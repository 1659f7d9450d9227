/*
 * Lays an empty, invisible event box over the web view, inside the GtkOverlay that holds it, and
 * turns left-button events there into window actions. The press, motion and release handlers pass
 * what they see to the DragStripLogic in Strip, and act() carries out the WindowAction it returns
 * on the toplevel window. The box owns the Strip, so the click history lives as long as the
 * widget. The widget code belongs on the GTK main thread.
 */
#include "native_drag_reserve.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <optional>

namespace tarvik_desktop_lib::native_drag_reserve {

namespace {

// The press history that gives a click count (X11 reports the double and triple press as
// extra events after the plain one, so the count is taken from the presses themselves).
struct Strip {
  DragStripLogic logic;
  guint32 last_time = 0;
  double last_x = 0, last_y = 0;
  // Zero until the first press, which therefore can't count as a repeat.
  int clicks = 0;
};

// Reads the setting anew at each call, so a change applies from the next release. g_object_get
// hands over a copy, freed here once the text is taken; an unset value gives nullopt.
std::optional<std::string> double_click_preference(GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  gchar* value = nullptr;
  g_object_get(settings, "gtk-titlebar-double-click", &value, nullptr);
  if (!value) return std::nullopt;
  std::string text(value);
  g_free(value);
  return text;
}

void act(GtkWidget* widget, WindowAction action, guint button, double x_root, double y_root, guint32 time) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  // For a widget outside any window, gtk_widget_get_toplevel returns the topmost ancestor, so this
  // test has to come before the GTK_WINDOW cast.
  if (!top || !gtk_widget_is_toplevel(top)) return;
  GtkWindow* window = GTK_WINDOW(top);
  switch (action) {
    case WindowAction::None: return;
    case WindowAction::Drag:
      // The move needs root coordinates and the time of the triggering event, not positions within
      // the strip.
      gtk_window_begin_move_drag(window, static_cast<int>(button), static_cast<int>(x_root), static_cast<int>(y_root),
                                 time);
      return;
    case WindowAction::Minimize: gtk_window_iconify(window); return;
    case WindowAction::ToggleMaximize:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      return;
  }
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* strip = static_cast<Strip*>(data);
  // GTK's own double and triple press events are dropped here, or one click would be counted
  // twice.
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return TRUE;
  // These values stand unless the settings supply others.
  gint time_ms = 400, distance = 5;
  g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &time_ms, "gtk-double-click-distance",
               &distance, nullptr);
  // Unsigned subtraction stays right when the 32-bit millisecond clock wraps: from 4294967200 to
  // 100 is 196 ms. With limits of 400 ms and 5, a press 300 ms later and 3 away makes the count 2,
  // while one after 500 ms starts again at 1. Distance is measured per axis from the previous
  // press, not from the first.
  const bool repeat = strip->clicks > 0 && event->time - strip->last_time <= static_cast<guint32>(time_ms) &&
                      std::abs(event->x - strip->last_x) <= distance && std::abs(event->y - strip->last_y) <= distance;
  strip->clicks = repeat ? strip->clicks + 1 : 1;
  strip->last_time = event->time;
  strip->last_x = event->x;
  strip->last_y = event->y;
  act(widget, strip->logic.mouse_down(strip->clicks, event->x, event->y), event->button, event->x_root, event->y_root,
      event->time);
  return TRUE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* strip = static_cast<Strip*>(data);
  // The box also gets motion with no button held, which is no drag.
  if (!(event->state & GDK_BUTTON1_MASK)) return TRUE;
  // A motion event names no button, so the left one, tested above, is passed as 1.
  act(widget, strip->logic.mouse_dragged(event->x, event->y), 1, event->x_root, event->y_root, event->time);
  return TRUE;
}

gboolean on_release(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* strip = static_cast<Strip*>(data);
  if (event->button != 1) return TRUE;
  const auto preference = double_click_preference(widget);
  act(widget, strip->logic.mouse_up(preference), event->button, event->x_root, event->y_root, event->time);
  return TRUE;
}

// The overlay asks where the strip goes on every allocation: the top min(H, 12) at full
// width, so it follows each resize at once.
gboolean place_strip(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* out, gpointer data) {
  // The overlay emits this signal for its other overlay children too; FALSE leaves their placement
  // to the default.
  if (child != GTK_WIDGET(data)) return FALSE;
  GtkAllocation allocation;
  gtk_widget_get_allocation(GTK_WIDGET(overlay), &allocation);
  const auto frame = strip_frame(allocation.width, allocation.height);
  out->x = static_cast<int>(frame.x);
  out->y = static_cast<int>(frame.y);
  out->width = static_cast<int>(frame.width);
  out->height = static_cast<int>(frame.height);
  return TRUE;
}

void create_strip(WebKitWebView* view) {
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(view));
  if (!overlay || !GTK_IS_OVERLAY(overlay)) return;
  GtkWidget* box = gtk_event_box_new();
  gtk_widget_set_name(box, std::string(kViewName).c_str());
  // Without a visible window the box paints nothing over the page but still receives input.
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
  gtk_event_box_set_above_child(GTK_EVENT_BOX(box), TRUE);
  gtk_widget_set_valign(box, GTK_ALIGN_FILL);
  gtk_widget_set_halign(box, GTK_ALIGN_FILL);
  gtk_widget_set_hexpand(box, TRUE);
  gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  auto* strip = new Strip;
  // The destroy notify deletes the Strip along with the box. The three handlers below get the same
  // pointer and are connected to that box, so they need no ownership of their own.
  g_object_set_data_full(G_OBJECT(box), "tarvik-strip", strip, [](gpointer p) { delete static_cast<Strip*>(p); });
  g_signal_connect(box, "button-press-event", G_CALLBACK(on_press), strip);
  g_signal_connect(box, "button-release-event", G_CALLBACK(on_release), strip);
  g_signal_connect(box, "motion-notify-event", G_CALLBACK(on_motion), strip);
  // Connected with the box as the object, so the handler goes when the box does, even if the
  // overlay lives on. It is in place before the box is added, so the first allocation already uses
  // it.
  g_signal_connect_object(overlay, "get-child-position", G_CALLBACK(place_strip), box, GConnectFlags{});
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
  gtk_widget_show(box);
}

}  // namespace

std::expected<void, std::string> install(const tarvik_platform::desktop::Window& main) {
  return main.with_webview(create_strip);
}

GtkWidget* find_strip(const tarvik_platform::desktop::Window& window) {
  WebKitWebView* view = window.webview();
  if (!view) return nullptr;
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(view));
  if (!overlay || !GTK_IS_CONTAINER(overlay)) return nullptr;
  // The list is newly allocated and freed below; the widgets in it are borrowed, so the result
  // carries no reference.
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  GtkWidget* found = nullptr;
  for (GList* c = children; c; c = c->next) {
    if (std::string_view(gtk_widget_get_name(GTK_WIDGET(c->data))) == kViewName) found = GTK_WIDGET(c->data);
  }
  g_list_free(children);
  return found;
}

}  // namespace tarvik_desktop_lib::native_drag_reserve
