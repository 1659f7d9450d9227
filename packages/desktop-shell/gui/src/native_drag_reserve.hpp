// The drag strip: an input-only box over the top 12 points of the main window's web view
// that drags the window, and on a double click does what the user set for a title-bar
// double click. Its logic is `DragStripLogic` (drag_logic.hpp).
#pragma once

#include <expected>
#include <string>

#include "desktop_framework.hpp"
#include "drag_logic.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tarvik_desktop_lib::native_drag_reserve {

// Posts the strip's creation to the main thread with the window's web view and returns
// without waiting; fails when the request cannot be posted.
std::expected<void, std::string> install(const tarvik_platform::desktop::Window& main);

// Main thread: the strip of a window whose creation has run, or null.
GtkWidget* find_strip(const tarvik_platform::desktop::Window& window);

}  // namespace tarvik_desktop_lib::native_drag_reserve
