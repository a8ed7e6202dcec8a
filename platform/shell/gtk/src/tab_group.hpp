// Native tabs on GTK: a tab group is one top-level window whose tab view shows web views as its
// pages, under the title bar and a tab bar that exists and shows itself from two pages on.
//
// Ownership, kept simple on purpose:
// - a group owns its window, and through it its title bar, tab bar and tab view; it is made with
//   its first page and deletes itself when its window is destroyed;
// - every web view of a WebviewWindow is the page of exactly one group; it moves between groups
//   only through move_page and split_off, and leaves its last group only through close_page, which
//   goes through the tab view;
// - a group's window is destroyed only once its last page has left.
// Nothing here keeps an HdyTabPage: pages are looked up from their child when they are needed, so
// no page can be used with a tab view it has left. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <handy.h>

#include <optional>
#include <string>
#include <utility>

namespace tolvane::shell::gtk {

struct GroupChrome {
  std::string title;
  std::optional<std::pair<int, int>> inner_size;
  std::optional<std::pair<int, int>> min_inner_size;
  bool center = false;
  bool overlay_title_bar = false;
  bool hidden_title = false;
};

// Calls `apply` with the widget once the main loop has nothing more urgent to do, if the widget
// still has a parent then. For parts of a window that the first page load does not need.
void when_quiet(GtkWidget* widget, void (*apply)(GtkWidget*));

class TabGroup {
 public:
  // A new group whose window is not shown yet.
  static TabGroup* make(const GroupChrome& chrome);
  // The group whose tab view shows `child`, if any.
  static TabGroup* of(GtkWidget* child);

  GtkWindow* window() const { return window_; }
  GtkWidget* title_bar() const { return title_bar_; }
  int n_pages() const;
  // The title bar plus the tab bar while it is shown, in logical pixels: how much of the window's
  // top the chrome covers (over the page when the title bar is overlaid, above it otherwise).
  int chrome_height() const;
  GdkWindowState state() const { return state_; }
  // Where the window's frame is, in root coordinates. Asked of the X server (several round trips)
  // only after the window was mapped, moved or resized, not at every question: the once-a-second
  // inset measure asks for every window.
  GdkPoint position();

  void append(GtkWidget* child, const std::string& title);
  bool selected(GtkWidget* child) const;
  void select(GtkWidget* child);
  void set_page_title(GtkWidget* child, const std::string& title);
  // Moves child's page into `to`, right after (above) or before the page of `next_to`, without
  // selecting it there. A group left without pages is destroyed.
  void move_page(GtkWidget* child, TabGroup& to, GtkWidget* next_to, bool above);
  // Takes child's page out into a new, hidden group of the same chrome and place; returns it.
  TabGroup* split_off(GtkWidget* child);
  // Closes child's page through the tab view. A group left without pages is destroyed. With
  // `quiet`, no page hears of focus changes meanwhile (the records are going away).
  void close_page(GtkWidget* child, bool quiet = false);

 private:
  explicit TabGroup(const GroupChrome& chrome);
  ~TabGroup() = default;
  HdyTabPage* page(GtkWidget* child) const;
  void ensure_tab_bar();
  void release_if_empty();
  void selection_changed();

  static gboolean on_close_page(HdyTabView*, HdyTabPage*, gpointer);
  static void on_page_detached(HdyTabView*, HdyTabPage*, gint, gpointer);
  static void on_selected_page(GObject*, GParamSpec*, gpointer);
  static gboolean on_child_position(GtkOverlay*, GtkWidget*, GdkRectangle*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);

  GroupChrome chrome_;
  GtkWindow* window_ = nullptr;
  GtkWidget* title_bar_ = nullptr;
  GtkWidget* tab_bar_ = nullptr;  // made with the second page
  GtkWidget* tab_bar_place_ = nullptr;  // the overlay or box that takes it
  HdyTabView* tabs_ = nullptr;
  GtkWidget* closing_ = nullptr;  // the page our own close_page is closing
  GtkWidget* shown_ = nullptr;    // the selected page's child as focus events last named it (weak)
  bool busy_ = false;             // inside move_page or close_page: they release the group themselves
  bool quiet_ = false;
  GdkWindowState state_ = GdkWindowState(0);
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
  std::optional<GdkPoint> frame_origin_;  // of the mapped window since its last configure event
};

}  // namespace tolvane::shell::gtk
