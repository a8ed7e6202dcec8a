// Stand-in for AppKit's window tabbing and measures: an NSWindow-like record built on the window
// shell's native window, so that the application's code asks for `frame`, `contentLayoutRect`,
// `addTabbedWindow:ordered:` and `makeKeyAndOrderFront:` as it would there. Main thread, like
// AppKit; each call is carried out by the shell's backend on its native window.
#pragma once

#include <tolvane/shell/shell.hpp>

#include <cstddef>
#include <optional>

namespace tolvane::macos {

struct NSPoint {
  double x = 0;
  double y = 0;
};
struct NSSize {
  double width = 0;
  double height = 0;
};
struct NSRect {
  NSPoint origin;
  NSSize size;
};

// Where addTabbedWindow places the new tab, relative to the receiver's tab.
enum NSWindowOrderingMode : long { NSWindowBelow = -1, NSWindowOut = 0, NSWindowAbove = 1 };

class NSWindow {
 public:
  explicit NSWindow(shell::NativeWindow native) : native_(std::move(native)) {}

  // Unlike AppKit, a measure can fail here: the window may be gone by the time it is asked.
  shell::Result<NSRect> frame() const;
  shell::Result<NSRect> contentLayoutRect() const;
  // NSWindowOut is refused: it names no place in the group.
  shell::Result<void> addTabbedWindow(const NSWindow& window, NSWindowOrderingMode ordered) const;
  shell::Result<void> makeKeyAndOrderFront(std::nullptr_t sender) const;

  const shell::NativeWindow& native() const { return native_; }

 private:
  shell::NativeWindow native_;
};

// The web-view window's AppKit view.
class NSView {
 public:
  explicit NSView(shell::Window window) : window_(std::move(window)) {}
  // The window the view is in; none when the shell has no native window for it.
  std::optional<NSWindow> window() const;

 private:
  shell::Window window_;
};

// The NSWindow of a web-view window: the `window` of its view.
std::optional<NSWindow> ns_window(const shell::Window& window);

}  // namespace tolvane::macos
