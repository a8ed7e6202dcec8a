// What a backend (GTK, headless) implements, and what it tells the core. The core calls every
// window operation on the main thread; the backend calls the sink on the main thread too, except
// where noted.
#pragma once

#include <tolvane/shell/menu.hpp>
#include <tolvane/shell/shell.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::shell {

// Where a command call came from. A call counts as local only when the backend served the calling
// top-level page from the asset table through its own scheme; otherwise it carries the URL of the
// top-level page whose own bridge made the call.
struct CallOrigin {
  bool local = false;
  std::optional<url::Url> page_url;
};

struct IpcCall {
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
  std::string command_key;  // "plugin:<name>|<command>"
  Json args;
  // A page's arguments as it sent them: read (with the limits of command_text.hpp) only once the
  // call has passed the access check, and then used in place of `args`.
  std::optional<std::string> args_text;
  std::function<void(Responder::Answer)> respond;  // called once, on any thread
};

// A native window's measures in points: its frame, and the part of it that the title bar (and a
// shown tab bar) does not cover.
struct NativeMeasures {
  Rect frame;
  Rect content_layout;
};

// Implemented by the core, called by the backend.
class BackendSink {
 public:
  virtual ~BackendSink() = default;
  virtual App app() = 0;
  // Window events of web-view windows; a CloseRequested event may come back prevented.
  virtual void window_event(const std::string& label, const WindowEvent& event) = 0;
  virtual void run_event(const RunEvent& event) = 0;
  virtual void menu_event(const std::string& id) = 0;
  // A command call from a page: the core checks access, finds the handler and answers.
  virtual void ipc(IpcCall call) = 0;
  // The asset table, for pages served from the backend's own scheme.
  virtual std::optional<std::string> asset(std::string_view key) = 0;
  // URLs that the platform hands to the running instance outside a second launch: the deep-link
  // receiver emits those of its schemes as one event. Any thread.
  virtual void open_urls(const std::vector<std::string>& urls) = 0;
  // The user chose an item of the application menu or a tray menu (main thread): a custom item
  // raises its menu event, a predefined one performs its standard action.
  virtual void menu_item_chosen(const MenuItem& item) {
    if (item.kind == MenuItemKind::Custom) menu_event(item.id);
  }
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual void attach(BackendSink& sink) = 0;

  // Runs the event loop on the calling thread, which becomes the main thread; calls on_ready once
  // when the loop is ready; returns the exit code once the loop has ended.
  virtual int run(std::function<void()> on_ready) = 0;
  // From any thread; false once the loop has ended.
  virtual bool post(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;
  virtual void quit(int code) = 0;
  virtual void restart() = 0;
  // A fatal stop after start-up began (a failed setup hook): report and end the process.
  virtual void fatal(const std::string& message) = 0;

  // Web-view windows (main thread).
  virtual Result<void> create_window(const WindowSettings& settings) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<bool> is_focused(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<bool> is_minimized(std::string_view label) = 0;
  virtual Result<bool> is_maximized(std::string_view label) = 0;
  virtual Result<std::string> title(std::string_view label) = 0;
  virtual Result<url::Url> url(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> minimize(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> set_focus(std::string_view label, HiddenWindow hidden) = 0;
  virtual Result<void> set_title(std::string_view label, const std::string& title) = 0;
  virtual Result<void> close(std::string_view label) = 0;
  virtual Result<void> toggle_maximize(std::string_view label) = 0;
  virtual Result<void> start_dragging(std::string_view label) = 0;
  virtual Result<void> eval(std::string_view label, const std::string& script) = 0;
  virtual Result<void> load_url(std::string_view label, const url::Url& url) = 0;

  // Native windows and tab groups (main thread). A backend without them keeps these defaults.
  virtual Result<NativeMeasures> native_measures(std::string_view label);
  virtual Result<void> add_tabbed_window(std::string_view parent, std::string_view child, TabPlacement placement);
  virtual Result<void> make_key_and_order_front(std::string_view label);

  // Components.
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual void show_message(const MessageDialog& dialog, std::function<void(bool)> answer) = 0;
  virtual std::vector<std::string> launch_args() = 0;  // without the program name
  // Claims the single-instance guard. True: this process is the first instance; later launches'
  // links (and working directory) reach on_second on a thread of the guard's, and a launch is
  // acknowledged only when on_second answers true. False: `links` were handed to the running
  // instance, which took them. An error: neither happened within the guard's patience.
  virtual Result<bool> acquire_single_instance(
      const std::string& identifier, const std::vector<std::string>& links,
      std::function<bool(std::vector<std::string> args, std::string cwd)> on_second) = 0;
  virtual std::filesystem::path temp_dir() = 0;

  // Menus and the tray (main thread). A backend without them says so.
  virtual Result<void> set_app_menu(const Menu&) { return fail("this backend shows no application menu"); }
  virtual Result<void> create_tray(const TrayIcon&) { return fail("this backend shows no tray icon"); }
  // The standard actions of predefined items that go beyond the window messages above.
  virtual Result<void> toggle_fullscreen(std::string_view) { return fail("this backend has no full screen"); }
  // Undo, Redo, Cut, Copy, Paste, SelectAll: the web view's editing command.
  virtual Result<void> edit(std::string_view, PredefinedKind) { return fail("this backend has no editing commands"); }
  virtual void show_about(const AboutMetadata&) {}
};

// Defined by whichever backend library the program links (GTK for the application).
std::unique_ptr<Backend> make_default_backend();

}  // namespace tolvane::shell
