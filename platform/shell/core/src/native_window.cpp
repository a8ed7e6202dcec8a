// Native windows: the handle that the platform layer builds on, and the defaults of a backend that
// has no native windows.
#include "app_core.hpp"

namespace tolvane::shell {

using detail::AppCore;

namespace {

constexpr std::string_view NO_NATIVE = "this backend has no native windows";

template <class R, class F>
Result<R> native_op(const std::weak_ptr<AppCore>& weak, const std::string& label, F op) {
  auto core = weak.lock();
  if (!core) return fail(std::string(detail::kAppEnded));
  return core->on_main<R>([&]() -> Result<R> {
    if (!core->backend_->has_window(label)) return fail("window \"" + label + "\" not found");
    return op(*core->backend_);
  });
}

}  // namespace

Result<NativeMeasures> Backend::native_measures(std::string_view) { return fail(std::string(NO_NATIVE)); }
Result<void> Backend::add_tabbed_window(std::string_view, std::string_view, TabPlacement) {
  return fail(std::string(NO_NATIVE));
}
Result<void> Backend::make_key_and_order_front(std::string_view) { return fail(std::string(NO_NATIVE)); }

Result<NativeWindow> Window::native() const {
  // The window must exist and have measures: a backend without native windows answers its error.
  auto measured = native_op<NativeMeasures>(core_, label_, [&](Backend& b) { return b.native_measures(label_); });
  if (!measured) return std::unexpected(measured.error());
  return NativeWindow(core_, label_);
}

NativeWindow::NativeWindow(std::weak_ptr<detail::AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

Result<Rect> NativeWindow::frame() const {
  auto m = native_op<NativeMeasures>(core_, label_, [&](Backend& b) { return b.native_measures(label_); });
  if (!m) return std::unexpected(m.error());
  return m->frame;
}

Result<Rect> NativeWindow::content_layout_rect() const {
  auto m = native_op<NativeMeasures>(core_, label_, [&](Backend& b) { return b.native_measures(label_); });
  if (!m) return std::unexpected(m.error());
  return m->content_layout;
}

Result<void> NativeWindow::add_tabbed_window(const NativeWindow& child, TabPlacement placement) const {
  if (child.label_ == label_) return fail("a window cannot be a tab of itself");
  return native_op<void>(core_, label_, [&](Backend& b) -> Result<void> {
    if (!b.has_window(child.label_)) return fail("window \"" + child.label_ + "\" not found");
    return b.add_tabbed_window(label_, child.label_, placement);
  });
}

Result<void> NativeWindow::make_key_and_order_front() const {
  return native_op<void>(core_, label_, [&](Backend& b) { return b.make_key_and_order_front(label_); });
}

}  // namespace tolvane::shell
