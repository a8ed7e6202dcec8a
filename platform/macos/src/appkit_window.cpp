/*
 * Puts NSWindow and NSView facades over a shell window. Shell rectangles are copied into NSRect,
 * and shell errors are passed on unchanged as the error of the same Result type.
 */
#include <tolvane/macos/appkit_window.hpp>

namespace tolvane::macos {

namespace {

// A field-for-field copy: x and y become the origin, width and height the size. The y axis is not
// flipped.
NSRect ns_rect(const shell::Rect& r) { return NSRect{NSPoint{r.x, r.y}, NSSize{r.width, r.height}}; }

}  // namespace

shell::Result<NSRect> NSWindow::frame() const {
  auto r = native_.frame();
  if (!r) return std::unexpected(r.error());
  return ns_rect(*r);
}

shell::Result<NSRect> NSWindow::contentLayoutRect() const {
  auto r = native_.content_layout_rect();
  if (!r) return std::unexpected(r.error());
  return ns_rect(*r);
}

shell::Result<void> NSWindow::addTabbedWindow(const NSWindow& window, NSWindowOrderingMode ordered) const {
  switch (ordered) {
    case NSWindowAbove:
      return native_.add_tabbed_window(window.native_, shell::TabPlacement::Above);
    case NSWindowBelow:
      return native_.add_tabbed_window(window.native_, shell::TabPlacement::Below);
    case NSWindowOut:
      break;
  }
  // NSWindowOut, and any value outside the enum, ends here, because a tabbed window must be placed
  // on one side of another.
  return shell::fail("a tab is placed above or below another");
}

shell::Result<void> NSWindow::makeKeyAndOrderFront(std::nullptr_t) const { return native_.make_key_and_order_front(); }

std::optional<NSWindow> NSView::window() const {
  auto native = window_.native();
  // A view whose shell window has no native window gives an empty optional, not an error.
  if (!native) return std::nullopt;
  return NSWindow(std::move(*native));
}

std::optional<NSWindow> ns_window(const shell::Window& window) { return NSView(window).window(); }

}  // namespace tolvane::macos
