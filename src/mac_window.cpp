#include "mac_window.hpp"

#include "startup.hpp"

#include <tolvane/macos/appkit_window.hpp>
#include <tolvane/navigation.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvane_app_lib::mac_window {

namespace macos = tolvane::macos;

SentInsets SENT;

std::int64_t chrome_inset(double frame_height, double content_layout_height) {
  const double d = std::round(frame_height - content_layout_height);  // halves away from zero
  if (std::isnan(d)) return 0;
  // 2^63 is the first value past the largest; -2^63 itself is representable.
  constexpr double limit = 9223372036854775808.0;
  if (d >= limit) return std::numeric_limits<std::int64_t>::max();
  if (d < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

namespace {

void forget(std::string_view label) {
  std::lock_guard lock(SENT.mutex);
  if (auto found = SENT.by_label.find(label); found != SENT.by_label.end()) SENT.by_label.erase(found);
}

}  // namespace

void add_as_tab(const shell::Window& parent, const shell::Window& child) {
  const auto parent_window = macos::ns_window(parent);
  if (!parent_window) return;
  const auto child_window = macos::ns_window(child);
  if (!child_window) return;
  (void)parent_window->addTabbedWindow(*child_window, macos::NSWindowAbove);
  (void)child_window->makeKeyAndOrderFront(nullptr);
  // The tab bar came or changed: every window's inset may have moved.
  refresh_all(parent.app());
}

void refresh(const shell::Window& window) {
  const auto native = macos::ns_window(window);
  if (!native) return;
  const auto frame = native->frame();
  const auto content = native->contentLayoutRect();
  if (!frame || !content) return;  // gone between the questions
  const std::int64_t inset = chrome_inset(frame->size.height, content->size.height);

  std::optional<std::int64_t> previous;
  {
    std::lock_guard lock(SENT.mutex);
    auto [entry, inserted] = SENT.by_label.try_emplace(window.label(), inset);
    if (!inserted) previous = std::exchange(entry->second, inset);
  }
  if (previous == inset) return;
  // Out of range: recorded all the same, so the same value is not tried again.
  const auto script = tolvane_navigation::chrome_inset_script(static_cast<double>(inset));
  if (!script) return;
  (void)window.eval(*script);
}

void refresh_all(const shell::App& app) {
  for (const auto& window : app.webview_windows()) refresh(window);
}

void page_loaded(const shell::Window& window) {
  // A fresh document has no inset yet, changed or not.
  forget(window.label());
  refresh(window);
}

void window_destroyed(const shell::App& app, std::string_view label) {
  forget(label);
  // Closing a tab can hide the tab bar of the windows that remain.
  for (const auto& window : app.webview_windows()) {
    if (window.label() != label) refresh(window);
  }
}

bool post_refresh_all(const shell::App& app) {
  return app.run_on_main_thread([app] { refresh_all(app); }).has_value();
}

void ticker_loop(const std::function<void()>& wait, const std::function<bool()>& post_refresh) {
  for (;;) {
    wait();
    if (!post_refresh()) return;
  }
}

void start_ticker(const shell::App& app) {
  try {
    std::thread([app] {
      ticker_loop([] { std::this_thread::sleep_for(std::chrono::seconds(1)); },
                  [&app] { return post_refresh_all(app); });
    }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace tolvane_app_lib::mac_window
