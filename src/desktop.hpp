// Window routing and deep links: which window commands address, bringing it forward, handing URLs
// to the system, in-app navigation held back until the web app's first page load, and the
// routing of "tolvane" deep links. Also the menus, the tray, the menu dispatcher, tab opening and
// the update check of the application shell.
#pragma once

#include <tolvane/shell/menu.hpp>
#include <tolvane/shell/shell.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane_app_lib::desktop {

namespace shell = tolvane::shell;

// Managed state: an in-app path asked for before the web app finished its first page load (only
// the latest is kept), and whether such a load happened (set once, never cleared).
struct NavState {
  std::mutex mutex;
  std::optional<std::string> pending_path;  // guarded by mutex
  std::atomic<bool> loaded{false};
};

// The window that menu commands, dock actions, a second launch and deep links address: a focused
// window, else a visible "main", else any visible window, else "main" (hidden), else none.
std::optional<shell::Window> active_window(const shell::App& app);
// Un-minimises, shows and focuses the active window; errors are ignored.
void focus(const shell::App& app);
// Hands the text, unchecked, to the URL opener; its errors are ignored.
void open_external(const shell::App& app, std::string_view url);
// Shows an app path in the active window through the bridge script when the window shows the web
// app, or loads the web app at that path when it shows another page; keeps it as pending until
// the web app's first finished page load.
void navigate(const shell::App& app, std::string_view path);
// Hands an app path to the window: as a script to the web app's own page, otherwise by loading the
// web app at that path, so no other page learns the path.
void show_app_path(const shell::Window& window, std::string_view path);
// The web app finished loading a page on APP_HOST: mark it loaded and replay a pending path.
void page_loaded(const shell::App& app);
// Routes one "tolvane" deep link (the URL parser's serialisation of it).
void handle_deep_link(const shell::App& app, std::string_view link);

// ---- menus, tray and the menu dispatcher

// The application menu: six submenus, the About panel's metadata, the Windows and Help menus.
shell::Result<shell::Menu> build_menu(const shell::App& app);
// Installs the menu as the application menu, replacing the shell's default one.
shell::Result<void> set_app_menu(const shell::App& app, shell::Menu menu);
// Creates the tray icon; it stays installed without the caller keeping anything.
shell::Result<void> build_tray(const shell::App& app);
// The same with the tray image given as PNG bytes.
shell::Result<void> build_tray_with(const shell::App& app, std::span<const std::uint8_t> png);
// The action of one menu id of the application menu, the tray menu or the dock menu.
void on_menu(const shell::App& app, std::string_view id);

// ---- tabs

// Tab numbers handed out so far; the first tab of a process is "tab-1".
inline std::atomic<std::uint64_t> TAB_SEQ{0};

// Opens the URL text as a new tab window; returns at once, the window is made by an async task.
void open_tab(const shell::App& app, std::string_view url);

// ---- update check

// Checks for a newer release; the quiet form (interactive false) shows nothing unless one is found.
void check_for_update(const shell::App& app, bool interactive);

}  // namespace tolvane_app_lib::desktop
