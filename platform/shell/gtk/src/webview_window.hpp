// One GTK window with one WebKit web view, its hooks from WebKit's own signals and the command
// bridge. Main thread only. Hooks speak in URL texts so that this layer needs nothing of the
// shell's core; the backend turns them into the shell's records.
#pragma once

#include "parts.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::shell::gtk {

struct ViewScript {
  std::string source;
  bool main_frame_only = true;
};

struct ViewSpec {
  std::string label;
  std::string url;
  std::string title;
  std::optional<std::string> user_agent;
  std::optional<std::pair<int, int>> inner_size;
  std::optional<std::pair<int, int>> min_inner_size;
  bool center = false;
  bool visible = true;
  bool overlay_title_bar = false;
  bool hidden_title = false;
  std::optional<std::string> tabbing_identifier;
  // Injected at document start in the top frame, after the bridge and before init_scripts.
  std::vector<std::string> page_scripts;
  std::vector<ViewScript> init_scripts;
};

using BridgeAnswer = std::expected<nlohmann::json, std::string>;

enum class ViewEvent { Focused, Unfocused, Resized, Moved };

// The navigation hook's answer for a URL as the top frame's. What it would hand to the outside
// world for a refused navigation (`route`) waits until the top frame is known to be the one that
// navigates: embedded frames load as in a browser and never reach it.
struct NavigationVerdict {
  bool allow = true;
  std::function<void()> route;
};

struct ViewHooks {
  std::function<NavigationVerdict(const std::string& uri)> navigation;
  std::function<void(const std::string& uri)> new_window;   // the view never opens one itself
  // false: the download is cancelled; `destination` may be changed (a path).
  std::function<bool(const std::string& uri, std::string& destination)> download_started;
  std::function<void(const std::string& uri, std::optional<std::string> path, bool success)> download_finished;
  std::function<void(bool finished, const std::string& uri)> page_load;
  std::function<void(const std::string& title)> title;
  // `reply` may be called from any thread, once.
  std::function<void(BridgeMessage, std::function<void(BridgeAnswer)> reply)> bridge;
  std::function<bool()> close_requested;  // true: the close is prevented
  std::function<void(ViewEvent)> event;
  std::function<void()> destroyed;  // the record is gone after this returns
};

// Process-wide WebKit set-up: the asset scheme and downloads on the default web context.
// `asset` answers an asset key with the page bytes.
void init_web_context(std::function<std::optional<std::string>(std::string_view key)> asset);

// Runs `task` on the GLib main loop; false once the loop has ended.
bool post_to_main(std::function<void()> task);
void open_main_posts();
void close_main_posts();

struct LastPress {
  guint button = 0;
  gint x_root = 0;
  gint y_root = 0;
  guint32 time = 0;
};

class WebviewWindow {
 public:
  WebviewWindow(const ViewSpec& spec, ViewHooks hooks);
  ~WebviewWindow();
  WebviewWindow(const WebviewWindow&) = delete;
  WebviewWindow& operator=(const WebviewWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  GtkWidget* title_bar() const { return title_bar_; }
  const std::optional<std::string>& tabbing_identifier() const { return tabbing_identifier_; }
  // Height of the title bar that lies over the page (0 when the bar sits above it).
  int overlay_title_bar_height() const;

  bool is_visible() const;
  bool is_focused() const;
  bool is_minimized() const;
  bool is_maximized() const;
  std::string title() const;
  std::string uri() const;

  void show();
  void hide();
  void minimize();
  void unminimize();
  void focus();
  void set_title(const std::string& title);
  void request_close();
  void toggle_maximize();
  std::expected<void, std::string> start_dragging();
  void eval(const std::string& script);
  void load(const std::string& uri);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void on_title(GObject*, GParamSpec*, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer);
  static gboolean on_ipc(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);

  void detach();
  void refuse_top(const std::string& uri, std::function<void()> route);
  std::function<void()> take_refused(const std::string& uri);
  friend void download_started(WebKitWebContext*, WebKitDownload*, gpointer);

  std::string label_;
  std::optional<std::string> tabbing_identifier_;
  ViewHooks hooks_;
  // Top-frame navigations the hook refused, oldest first, until the frame that loads them is known.
  std::deque<std::pair<std::string, std::function<void()>>> refused_top_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* title_bar_ = nullptr;
  bool overlay_ = false;
  std::optional<LastPress> last_press_;
  bool button_down_ = false;
  std::optional<LastPress> armed_drag_;  // a drag asked for, waiting for the pointer to move
  GdkWindowState state_ = GdkWindowState(0);
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
};

// The record of a web view, for signals that arrive on the web context.
WebviewWindow* window_of(WebKitWebView* view);

}  // namespace tolvane::shell::gtk
