// Native tabs and the title-bar inset that every page is told about.
#pragma once

#include <tolvane/shell/shell.hpp>

#include <string_view>

namespace tolvane_app_lib::mac_window {

namespace shell = tolvane::shell;

// Attaches `child` as a native tab right after `parent` (main thread).
void add_as_tab(const shell::Window& parent, const shell::Window& child);
// A page of the web app finished loading in `window`: it gets the current inset.
void page_loaded(const shell::Window& window);
// A window is gone: forget it and re-measure the others.
void window_destroyed(const shell::App& app, std::string_view label);
// Starts the thread that re-measures every window once a second.
void start_ticker(const shell::App& app);

}  // namespace tolvane_app_lib::mac_window
