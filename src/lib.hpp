// The application shell's spine: the program's start-up (run, on_setup), the handlers of window,
// run, menu, dock and deep-link events, and the web-view window that every window of the
// application is (app_window with its five hooks and the title-bar script).
#pragma once

#include <tolvane/shell/shell.hpp>
#include <tolvane/url.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tolvane_app_lib {

namespace shell = tolvane::shell;

// The application's version as the web views' user agent names it.
inline constexpr std::string_view APP_VERSION = "0.5.0";
// The label of the main window.
inline constexpr std::string_view MAIN_LABEL = "main";
// Removed from the user's temporary directory at every start.
inline constexpr std::string_view DOWNLOADS_DIR = "tolvane-downloads";

// The main window's start URL: the web app's origin with the path "/chat".
std::string start_url();

// Page script of every web view: marks the web app's root element for the overlaid title bar and
// turns the top band of the page into the window's drag and double-click zoom handle.
extern const std::string MAC_CHROME_SCRIPT;

// Starts the application; does not return.
[[noreturn]] void run();

// The setup step, once on the main thread when the event loop is ready.
shell::Result<void> on_setup(shell::App& app);

void handle_window_event(const shell::Window& window, const shell::WindowEvent& event);
void handle_run_event(shell::App& app, const shell::RunEvent& event);
void handle_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
void handle_menu_event(shell::App& app, const shell::MenuEvent& event);
void handle_dock_action(const shell::App& app, std::string_view id);
void handle_open_urls(const shell::App& app, std::string_view payload);
// The start-up update check: quiet, run to its end.
void startup_update_task(const shell::App& app);

// Creates and shows a web-view window with the application's settings and hooks.
shell::Result<shell::Window> app_window(const shell::App& app, std::string label, const tolvane::url::Url& url);

// The hooks of every web view.
bool decide_navigation(const shell::App& app, const tolvane::url::Url& url);
shell::NewWindowResponse handle_new_window(const shell::App& app, const tolvane::url::Url& url,
                                           const shell::NewWindowFeatures& features);
bool handle_download(const shell::Window& window, shell::DownloadEvent& event);
void handle_page_load(const shell::Window& window, const shell::PageLoadEvent& event);
void handle_title_change(const shell::Window& window, const std::string& title);

// The title that handle_title_change sets: the page title without Unicode White_Space at either
// end, or "Tolvane" when nothing is left.
std::string window_title_for(std::string_view page_title);

}  // namespace tolvane_app_lib
