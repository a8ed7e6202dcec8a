// The headless backend: the shell's backend interface carried out in process, with window state
// instead of drawing. Its main thread is real (the thread that calls run(), with a task queue of
// its own), so the application's code runs on it unchanged. Tests read what it recorded and play
// the platform's part through the Harness (harness.hpp).
#pragma once

#include <tolvane/shell/backend.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::shell::headless {

struct HeadlessOptions {
  std::vector<std::string> launch_args;  // without the program name
  std::filesystem::path temp_dir;        // empty: the system's temporary directory
  bool first_instance = true;            // what acquire_single_instance answers
  std::optional<std::string> single_instance_error;  // acquire_single_instance fails with it
  std::optional<bool> dialog_auto_answer;            // answer every message dialog at once
};

// The chrome of a native window here: a title bar over every window, and a tab bar over the
// windows of a tab group of two or more.
inline constexpr double TITLE_BAR_HEIGHT = 28;
inline constexpr double TAB_BAR_HEIGHT = 25;
// The inner size of a window created without one.
inline constexpr Size DEFAULT_INNER_SIZE{800, 600};

// One window as the backend keeps it.
struct WindowState {
  std::string label;
  url::Url url;
  std::string title;
  bool visible = true;
  bool focused = false;  // at most one window at a time
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  WindowSettings settings;         // as created, hooks included
  std::vector<std::string> evals;  // scripts handed to the web view, in order
  // Window messages in the order they arrived: "show", "hide", "minimize", "unminimize",
  // "set_focus", "set_focus_keep_hidden", "set_title", "close", "toggle_maximize", "start_dragging", "toggle_fullscreen", "load_url",
  // and the editing commands "undo", "redo", "cut", "copy", "paste", "select_all".
  std::vector<std::string> ops;
  // Native window: measures that a test pinned in place of the computed ones, or the error that
  // asking for the native window answers.
  std::optional<NativeMeasures> pinned_measures;
  std::optional<std::string> native_error;
};

struct PendingDialog {
  std::uint64_t id = 0;
  MessageDialog dialog;
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(HeadlessOptions options = {});
  ~HeadlessBackend() override;
  HeadlessBackend(const HeadlessBackend&) = delete;
  HeadlessBackend& operator=(const HeadlessBackend&) = delete;

  // ------------------------------------------------------------ Backend
  void attach(BackendSink& sink) override;
  int run(std::function<void()> on_ready) override;
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;
  void quit(int code) override;
  void restart() override;
  void fatal(const std::string& message) override;

  Result<void> create_window(const WindowSettings& settings) override;
  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  Result<bool> is_focused(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<bool> is_minimized(std::string_view label) override;
  Result<bool> is_maximized(std::string_view label) override;
  Result<std::string> title(std::string_view label) override;
  Result<url::Url> url(std::string_view label) override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> minimize(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  // As on the desktop: focusing shows and un-minimises the window, unless the form keeps a
  // hidden window hidden, which then stays as it is.
  Result<void> set_focus(std::string_view label, HiddenWindow hidden) override;
  Result<void> set_title(std::string_view label, const std::string& title) override;
  // Like a window's close button: a close request that the handlers may prevent, delivered later
  // on the main thread.
  Result<void> close(std::string_view label) override;
  Result<void> toggle_maximize(std::string_view label) override;
  Result<void> start_dragging(std::string_view label) override;
  Result<void> eval(std::string_view label, const std::string& script) override;
  // The window shows the URL at once (op "load_url"); no hook runs.
  Result<void> load_url(std::string_view label, const url::Url& url) override;

  // Tab groups: a window joined to another's group is a tab behind the selected one (not visible)
  // until it is selected; only the selected tab of a group can be visible. Hiding or closing a tab
  // takes it out of its group; a group of one is no group.
  Result<NativeMeasures> native_measures(std::string_view label) override;
  Result<void> add_tabbed_window(std::string_view parent, std::string_view child, TabPlacement placement) override;
  Result<void> make_key_and_order_front(std::string_view label) override;

  Result<void> open_url(const std::string& url) override;
  void show_message(const MessageDialog& dialog, std::function<void(bool)> answer) override;
  std::vector<std::string> launch_args() override;
  Result<bool> acquire_single_instance(
      const std::string& identifier, const std::vector<std::string>& links,
      std::function<bool(std::vector<std::string> args, std::string cwd)> on_second) override;
  std::filesystem::path temp_dir() override;

  Result<void> set_app_menu(const Menu& menu) override;
  Result<void> create_tray(const TrayIcon& tray) override;
  Result<void> toggle_fullscreen(std::string_view label) override;
  Result<void> edit(std::string_view label, PredefinedKind command) override;
  void show_about(const AboutMetadata& about) override;

  // ------------------------------------------------------------ the platform's part (main thread)
  BackendSink* sink() const { return sink_; }
  // A close request: window handlers run; unless one prevented it the window goes and a
  // Destroyed event follows. True when the window closed.
  Result<bool> request_close(std::string_view label);
  // The window goes at once (Destroyed follows).
  Result<void> destroy_window(std::string_view label);
  // A later launch reaching the running instance, on the calling thread (the GTK guard calls
  // from a thread of its own): whether it was acknowledged; nothing when no guard listens.
  std::optional<bool> second_launch(std::vector<std::string> args, std::string cwd);
  // The page of the window moved to `url` (page loads report it).
  void set_window_url(std::string_view label, const url::Url& url);
  // The user focused a window (or none): Focused / Unfocused events follow.
  Result<void> focus_window(std::optional<std::string_view> label);
  // The user chose an item of the application menu (by its label path) or of a tray menu (by the
  // item's id): a custom item raises its menu event, a predefined one performs its action. Fails
  // when no such item exists, it is disabled, or it is a submenu or separator.
  Result<void> choose_menu_item(std::span<const std::string_view> path);
  Result<void> choose_tray_item(std::string_view tray_id, std::string_view item_id);

  // ------------------------------------------------------------ what tests read (any thread)
  // Pins the window's measures (nullopt: computed again from its size and tab group).
  void pin_measures(std::string_view label, std::optional<NativeMeasures> measures);
  // Asking for the window's native window fails with `error` (nullopt: it succeeds again).
  void fail_native(std::string_view label, std::optional<std::string> error);
  // The tabs of the window's group in order, and the selected one; empty when it has no group.
  std::vector<std::string> tab_group(std::string_view label) const;
  std::optional<std::string> selected_tab(std::string_view label) const;
  std::optional<WindowState> window(std::string_view label) const;
  std::vector<std::string> labels() const;  // sorted
  std::vector<std::string> evals(std::string_view label) const;
  std::vector<std::string> opened_urls() const;
  void fail_open_url(std::optional<std::string> error);  // the opener fails with this text
  std::vector<PendingDialog> dialogs() const;            // oldest first
  // Answers the oldest pending dialog (on the calling thread); false when none is pending.
  bool answer_dialog(bool accepted);
  void set_launch_args(std::vector<std::string> args);
  void set_temp_dir(std::filesystem::path dir);
  std::optional<std::string> fatal_message() const;
  std::optional<Menu> app_menu() const;     // the installed application menu
  std::vector<TrayIcon> trays() const;      // in creation order
  std::vector<AboutMetadata> abouts() const;  // About panels shown, in order
  bool restart_requested() const;
  std::optional<std::string> single_instance_identifier() const;
  // The links this launch handed to the running instance (when it was not the first).
  std::optional<std::vector<std::string>> handed_links() const;

  // Loop state.
  bool started() const;  // on_ready has returned
  bool ended() const;
  // Waits until on_ready returned or the loop ended; false on timeout.
  bool wait_started(std::chrono::milliseconds limit) const;
  std::size_t queued() const;  // tasks posted and not yet run (or running)

 private:
  struct Dialog {
    std::uint64_t id;
    MessageDialog dialog;
    std::function<void(bool)> answer;
  };
  WindowState* find(std::string_view label);
  const WindowState* find(std::string_view label) const;
  Result<void> op(std::string_view label, const char* name, const std::function<void(WindowState&)>& change);
  // Focus moves to `label` (or away from every window); events go out afterwards.
  void move_focus(std::optional<std::string> label);
  void emit_later(std::string label, WindowEventKind kind);
  void emit_now(const std::string& label, WindowEventKind kind);

  struct TabGroup {
    std::vector<std::string> tabs;
    std::string selected;
  };
  // Under mu_.
  TabGroup* group_of(std::string_view label);
  const TabGroup* group_of(std::string_view label) const;
  void select_tab(TabGroup& group, const std::string& label);
  void leave_group(std::string_view label);

  HeadlessOptions options_;
  BackendSink* sink_ = nullptr;

  // The loop.
  mutable std::mutex loop_mu_;
  mutable std::condition_variable loop_cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t running_tasks_ = 0;
  std::atomic<std::thread::id> main_thread_{};
  bool started_ = false;
  bool ended_ = false;
  bool quit_requested_ = false;
  int exit_code_ = 0;

  // Everything else.
  mutable std::mutex mu_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::vector<TabGroup> groups_;
  std::vector<std::string> opened_urls_;
  std::optional<std::string> open_url_error_;
  std::deque<Dialog> dialogs_;
  std::uint64_t next_dialog_ = 1;
  std::optional<std::string> fatal_message_;
  bool restart_requested_ = false;
  std::optional<std::string> single_instance_identifier_;
  std::optional<std::vector<std::string>> handed_links_;
  std::function<bool(std::vector<std::string>, std::string)> on_second_;
  std::optional<Menu> app_menu_;
  std::vector<TrayIcon> trays_;
  std::vector<AboutMetadata> abouts_;

  Result<void> choose(const MenuItem* item, std::string_view what);
};

}  // namespace tolvane::shell::headless
