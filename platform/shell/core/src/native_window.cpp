// Native windows: the handle that the platform layer builds on, and the defaults of a backend that
// has no native windows.
#include "app_core.hpp"

namespace tolvane::shell {

namespace {

constexpr std::string_view NO_NATIVE = "this backend has no native windows";

}  // namespace

// These defaults fail with the same message, so a backend with native windows must override them.
Result<NativeMeasures> Backend::native_measures(std::string_view) { return fail(std::string(NO_NATIVE)); }
Result<void> Backend::add_tabbed_window(std::string_view, std::string_view, TabPlacement) {
  return fail(std::string(NO_NATIVE));
}
Result<void> Backend::make_key_and_order_front(std::string_view) { return fail(std::string(NO_NATIVE)); }

Result<NativeWindow> Window::native() const {
  // The window must exist and have measures: a backend without native windows answers its error.
  auto measured = detail::window_op<NativeMeasures>(core_, label_, [&](Backend& b) { return b.native_measures(label_); });
  if (!measured) return std::unexpected(measured.error());
  return NativeWindow(core_, label_);
}

NativeWindow::NativeWindow(std::weak_ptr<detail::AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

Result<Rect> NativeWindow::frame() const {
  // Measures are fetched fresh on every call, nothing is cached in the handle.
  auto m = detail::window_op<NativeMeasures>(core_, label_, [&](Backend& b) { return b.native_measures(label_); });
  if (!m) return std::unexpected(m.error());
  return m->frame;
}

Result<Rect> NativeWindow::content_layout_rect() const {
  auto m = detail::window_op<NativeMeasures>(core_, label_, [&](Backend& b) { return b.native_measures(label_); });
  if (!m) return std::unexpected(m.error());
  return m->content_layout;
}

Result<void> NativeWindow::add_tabbed_window(const NativeWindow& child, TabPlacement placement) const {
  // The child is checked to exist inside the same backend operation, alongside the parent that
  // window_op looks up by label.
  if (child.label_ == label_) return fail("a window cannot be a tab of itself");
  return detail::window_op<void>(core_, label_, [&](Backend& b) -> Result<void> {
    if (!b.has_window(child.label_)) return fail("window \"" + child.label_ + "\" not found");
    return b.add_tabbed_window(label_, child.label_, placement);
  });
}

Result<void> NativeWindow::make_key_and_order_front() const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.make_key_and_order_front(label_); });
}

}  // namespace tolvane::shell
