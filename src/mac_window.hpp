// Native tabs and the title-bar inset that every page is told about.
#pragma once

#include <tolvane/shell/shell.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvane_app_lib::mac_window {

namespace shell = tolvane::shell;

// The inset last measured for each window label, recorded on every measure whether or not a
// script went out; forgotten when the window's page finishes loading on APP_HOST and when the
// window is destroyed.
struct SentInsets {
  std::mutex mutex;
  std::map<std::string, std::int64_t, std::less<>> by_label;  // guarded by mutex
};
extern SentInsets SENT;

// The chrome inset of a window from the heights of its frame and of its content-layout rectangle:
// the difference in whole points, halves away from zero, saturated to 64 bits, NaN as 0.
std::int64_t chrome_inset(double frame_height, double content_layout_height);

// Attaches `child` as a native tab right after `parent`, brings it to the front and re-measures
// every window (main thread).
void add_as_tab(const shell::Window& parent, const shell::Window& child);
// Measures the window; its page gets the inset script when the value changed (main thread).
void refresh(const shell::Window& window);
void refresh_all(const shell::App& app);
// A page of the web app finished loading in `window`: it gets the current inset.
void page_loaded(const shell::Window& window);
// A window is gone: forget it and re-measure the others.
void window_destroyed(const shell::App& app, std::string_view label);

// Starts the thread that re-measures every window once a second, until the event loop is gone.
void start_ticker(const shell::App& app);
// The ticker's loop: wait, post one refresh of every window; ends at the first post that fails.
void ticker_loop(const std::function<void()>& wait, const std::function<bool()>& post_refresh);
// Posts refresh_all to the main thread; false once the event loop has ended.
bool post_refresh_all(const shell::App& app);

}  // namespace tolvane_app_lib::mac_window
