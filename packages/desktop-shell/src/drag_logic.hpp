// The drag strip's behaviour, free of any toolkit: presses, motions and releases in, the
// window action out. The GTK strip (the shell's GUI library) feeds it real events.
#pragma once

#include <optional>
#include <string_view>

namespace tarvik_desktop_lib::native_drag_reserve {

inline constexpr std::string_view kViewName = "tarvik_desktop_lib::native_drag_reserve::DragReserveView0.2.0";
inline constexpr double kStripHeight = 12.0;
inline constexpr double kDoubleClickSlop = 2.0;

enum class WindowAction { None, Drag, Minimize, ToggleMaximize };

struct StripFrame {
  double x = 0, y = 0, width = 0, height = 0;  // top-left origin
};

// Any thread: the strip over content of width W and height H: the top min(H, 12) points,
// full width.
StripFrame strip_frame(double width, double height);

// Any thread: the double-click preference (ASCII-lower-cased): "none" nothing,
// "minimize" minimise, anything else or nothing toggles maximise.
WindowAction double_click_action(std::optional<std::string_view> preference);

class DragStripLogic {
 public:
  // A press with the platform's click count at (x, y) in window coordinates.
  WindowAction mouse_down(int click_count, double x, double y);
  // A motion while pressed.
  WindowAction mouse_dragged(double x, double y);
  // The release; `preference` is read now.
  WindowAction mouse_up(std::optional<std::string_view> preference);
  // A click on an inactive window acts at once.
  static constexpr bool accepts_first_mouse() { return true; }
  bool pending() const { return pending_.has_value(); }

 private:
  struct Point {
    double x, y;
  };
  std::optional<Point> pending_;
};

}  // namespace tarvik_desktop_lib::native_drag_reserve
