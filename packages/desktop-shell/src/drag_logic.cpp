/*
 * Turns pointer events on the strip into window actions. A press drags at once, unless it is the
 * second click, which is only remembered in pending_. Motion beyond the slop then makes it a drag,
 * and release makes it the preferred double-click action.
 */
#include "drag_logic.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace tarvik_desktop_lib::native_drag_reserve {

StripFrame strip_frame(double width, double height) {
  return {0.0, 0.0, std::max(width, 0.0), std::clamp(height, 0.0, kStripHeight)};
}

WindowAction double_click_action(std::optional<std::string_view> preference) {
  if (!preference) return WindowAction::ToggleMaximize;
  std::string lower(*preference);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "none") return WindowAction::None;
  if (lower == "minimize") return WindowAction::Minimize;
  return WindowAction::ToggleMaximize;
}

WindowAction DragStripLogic::mouse_down(int click_count, double x, double y) {
  if (click_count == 2) {
    pending_ = Point{x, y};
    return WindowAction::None;
  }
  return WindowAction::Drag;
}

WindowAction DragStripLogic::mouse_dragged(double x, double y) {
  if (!pending_) return WindowAction::None;
  // Moving by (1, 1) is about 1.41 and keeps the double click; (2, 1) is about 2.24 and drags.
  if (std::hypot(x - pending_->x, y - pending_->y) > kDoubleClickSlop) {
    pending_.reset();
    return WindowAction::Drag;
  }
  return WindowAction::None;
}

WindowAction DragStripLogic::mouse_up(std::optional<std::string_view> preference) {
  // Emptied on each release, so a later one does nothing without a new double click.
  const auto taken = std::exchange(pending_, std::nullopt);
  if (!taken) return WindowAction::None;
  return double_click_action(preference);
}

}  // namespace tarvik_desktop_lib::native_drag_reserve
