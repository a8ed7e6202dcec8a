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

using BridgeAnswer = std::expected<nlohmann::ordered_json, std::string>;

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

// The one web context of every view: WebKit's defaults (the same storage folders as its default
// context) except how often each web process measures its own memory.
WebKitWebContext* web_context();

// Process-wide WebKit set-up: the asset scheme and downloads on web_context().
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

class TabGroup;

// One labelled web view: a page of exactly one tab group (tab_group.hpp), whose window it shows
// in while it is that group's selected tab. Operations on "the window" act on the group's window;
// visible and focused hold only while the page is its group's selected tab.
class WebviewWindow {
 public:
  WebviewWindow(const ViewSpec& spec, ViewHooks hooks);
  ~WebviewWindow();
  WebviewWindow(const WebviewWindow&) = delete;
  WebviewWindow& operator=(const WebviewWindow&) = delete;

  const std::string& label() const { return label_; }
  // The group the page is in now (none once the record has ended), and that group's window and
  // title bar.
  TabGroup* group() const;
  GtkWindow* window() const;
  GtkWidget* title_bar() const;
  WebKitWebView* view() const { return view_; }
  const std::optional<std::string>& tabbing_identifier() const { return tabbing_identifier_; }

  bool is_visible() const;
  bool is_focused() const;
  bool is_minimized() const;
  bool is_maximized() const;
  std::string title() const { return title_; }
  std::string uri() const;

  void show();
  // A tab among others leaves its group for a hidden window of its own; the rest stay as shown.
  void hide();
  void minimize();
  void unminimize();
  void focus();
  void set_title(const std::string& title);
  // Asks the close rules later, as the window's close button does; an allowed close closes the
  // page through its tab view and ends the record.
  void request_close();
  void toggle_maximize();
  std::expected<void, std::string> start_dragging();
  void eval(const std::string& script);
  void load(const std::string& uri);

  // Native tabs. Joins `parent`'s group right after (above) or before its tab, not selected;
  // fails for windows of different tabbing identifiers.
  std::expected<void, std::string> join(WebviewWindow& parent, bool above);
  // Selects the tab, shows and un-minimises its window and gives it the focus.
  void bring_to_front();

  // From the group: a window event that concerns this page, and the group's window destroyed
  // while the page was in it (the record ends).
  void window_event(ViewEvent event);
  void group_gone();

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static void on_title(GObject*, GParamSpec*, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer);
  void bridge_call(WebKitUserMessage* message);

  void detach();
  void close_now();
  void end();
  void refuse_top(const std::string& uri, std::function<void()> route);
  std::function<void()> take_refused(const std::string& uri);
  friend void download_started(WebKitWebContext*, WebKitDownload*, gpointer);

  std::string label_;
  std::optional<std::string> tabbing_identifier_;
  ViewHooks hooks_;
  // Top-frame navigations the hook refused, oldest first, until the frame that loads them is known.
  std::deque<std::pair<std::string, std::function<void()>>> refused_top_;
  std::string title_;
  // Where the top frame's load stands: only a load that neither failed nor shows the error page
  // finishes for the hook.
  enum class Load { Idle, Loading, Failed, ErrorPageNext, ErrorPage } load_ = Load::Idle;
  WebKitWebView* view_ = nullptr;  // none once the record has ended
  WebKitWebView* held_ = nullptr;  // our own reference: the view moves between tab views
  bool ended_ = false;
  WebKitUserContentManager* content_ = nullptr;
  std::optional<LastPress> last_press_;
  bool button_down_ = false;
  std::optional<LastPress> armed_drag_;  // a drag asked for, waiting for the pointer to move
};

// A bridge call's parameters as the window receives them from the web process: checked for
// their type ("(sayay)": page URL, command key's bytes, arguments' text's bytes), bounded before
// any copy, and refused for a key with a NUL or bytes that are not UTF-8.
std::expected<BridgeMessage, std::string> read_bridge_call(GVariant* parameters);

// The record of a web view, for signals that arrive on the web context.
WebviewWindow* window_of(WebKitWebView* view);

}  // namespace tolvane::shell::gtk
