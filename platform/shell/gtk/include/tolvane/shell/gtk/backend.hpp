// The GTK 3 + WebKitGTK 4.1 backend of the window shell. make_default_backend() (backend.hpp of
// the shell) returns it; the functions below reach what the backend-neutral interface does not
// carry: what the native-window layer needs of a window. Main thread only; each answers nothing
// when no GTK backend runs or the window does not exist.
#pragma once

#include <tolvane/shell/backend.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::shell::gtk {

std::unique_ptr<Backend> make_gtk_backend();

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A window's measures in logical pixels: its frame on the screen, and the part of it that the
// title bar does not cover (the page is drawn under the title bar, so the two share their
// bottom edge).
struct WindowMeasures {
  Rect frame;
  Rect content_layout;
};

std::optional<WindowMeasures> window_measures(std::string_view label);
// The tabbing identifier the window was created with (windows sharing one form a tab group).
std::optional<std::string> tabbing_identifier(std::string_view label);

}  // namespace tolvane::shell::gtk
