#include "tab_group.hpp"

#include "webview_window.hpp"

#include <algorithm>
#include <vector>

namespace tolvane::shell::gtk {
namespace {

constexpr const char* GROUP_KEY = "tolvane-tab-group";

void install_css() {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider,
                                  ".tolvane-titlebar { background: none; border: none; box-shadow: none;"
                                  " min-height: 0; padding: 4px 6px; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The window buttons sit where the desktop's decoration layout puts them.
GtkAlign buttons_side() {
  g_autofree gchar* layout = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &layout, nullptr);
  const std::string text = layout ? layout : "";
  const auto colon = text.find(':');
  const std::string before = text.substr(0, colon);
  const std::string after = colon == std::string::npos ? "" : text.substr(colon + 1);
  const bool only_start = after.find_first_not_of(" ,") == std::string::npos &&
                          before.find_first_not_of(" ,") != std::string::npos;
  return only_start ? GTK_ALIGN_START : GTK_ALIGN_END;
}

int natural_height(GtkWidget* widget) {
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height(widget, &minimum, &natural);
  return natural;
}

// The tab bar's height once its reveal has ended: it slides in and out, and the measure should
// name where it is going, not where the animation is.
int revealed_tab_bar_height(GtkWidget* tab_bar) {
  GtkWidget* revealer = GTK_IS_BIN(tab_bar) ? gtk_bin_get_child(GTK_BIN(tab_bar)) : nullptr;
  GtkWidget* content = revealer != nullptr && GTK_IS_REVEALER(revealer) ? gtk_bin_get_child(GTK_BIN(revealer)) : nullptr;
  if (content == nullptr) return gtk_widget_get_allocated_height(tab_bar);
  return natural_height(tab_bar) - natural_height(revealer) + natural_height(content);
}

WebviewWindow* record_of(GtkWidget* child) {
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? window_of(WEBKIT_WEB_VIEW(child)) : nullptr;
}

// Calls `then` once, the first time `view` emits `signal` and `when` holds; the handler goes with it.
template <class... Args>
void once(GtkWidget* view, const char* signal, bool (*when)(GtkWidget*, Args...), void (*then)(GtkWidget*)) {
  struct Once {
    gulong id = 0;
    bool (*when)(GtkWidget*, Args...);
    void (*then)(GtkWidget*);
  };
  auto* o = new Once{0, when, then};
  o->id = g_signal_connect_data(
      view, signal, G_CALLBACK(+[](GtkWidget* w, Args... args, gpointer data) -> gboolean {
        auto* self = static_cast<Once*>(data);
        if (!self->when(w, args...)) return FALSE;
        auto* action = self->then;
        g_signal_handler_disconnect(w, self->id);  // frees self
        action(w);
        return FALSE;  // for signals that ask: the others handle it too
      }),
      o, +[](gpointer data, GClosure*) { delete static_cast<Once*>(data); }, GConnectFlags(0));
}

// A web view that moved into another window shows the last picture it was sent, and nothing makes
// it ask for another: with accelerated drawing that picture went with its old window, so once the
// view is on the screen in its new place it is one pixel shorter until GTK has laid it out so,
// which makes WebKit render all of it again; without, the picture of a page that finished loading
// while it moved came in but was never drawn, so the view is drawn once more after that load.
void render_again(GtkWidget* view) {
  gtk_widget_set_margin_bottom(view, gtk_widget_get_margin_bottom(view) + 1);
  // Given back once this layout is over: a resize asked for inside it would be lost.
  once<GdkRectangle*>(view, "size-allocate", +[](GtkWidget*, GdkRectangle*) { return true; }, +[](GtkWidget* w) {
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, +[](gpointer data) -> gboolean {
      auto* v = static_cast<GtkWidget*>(data);
      gtk_widget_set_margin_bottom(v, std::max(0, gtk_widget_get_margin_bottom(v) - 1));
      return G_SOURCE_REMOVE;
    }, g_object_ref(w), g_object_unref);
  });
}

void render_again_after_move(GtkWidget* view) {
  once<cairo_t*>(view, "draw", +[](GtkWidget*, cairo_t*) { return true; }, render_again);
  gtk_widget_queue_draw(view);
  if (!webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) return;
  once<WebKitLoadEvent>(view, "load-changed", +[](GtkWidget*, WebKitLoadEvent e) { return e == WEBKIT_LOAD_FINISHED; },
                        +[](GtkWidget* w) { gtk_widget_queue_draw(w); });
}

void set_weak(GtkWidget*& slot, GtkWidget* value) {
  if (slot == value) return;
  if (slot != nullptr) g_object_remove_weak_pointer(G_OBJECT(slot), reinterpret_cast<gpointer*>(&slot));
  slot = value;
  if (slot != nullptr) g_object_add_weak_pointer(G_OBJECT(slot), reinterpret_cast<gpointer*>(&slot));
}

}  // namespace

void when_quiet(GtkWidget* widget, void (*apply)(GtkWidget*)) {
  struct Later {
    GtkWidget* widget;
    void (*apply)(GtkWidget*);
  };
  g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        if (gtk_widget_get_parent(later->widget) != nullptr) later->apply(later->widget);
        return G_SOURCE_REMOVE;
      },
      new Later{GTK_WIDGET(g_object_ref(widget)), apply}, +[](gpointer data) {
        auto* later = static_cast<Later*>(data);
        g_object_unref(later->widget);
        delete later;
      });
}

TabGroup::TabGroup(const GroupChrome& chrome) : chrome_(chrome) {
  install_css();
  window_ = GTK_WINDOW(hdy_window_new());
  g_object_set_data(G_OBJECT(window_), GROUP_KEY, this);
  gtk_window_set_title(window_, chrome.title.c_str());

  tabs_ = HDY_TAB_VIEW(hdy_tab_view_new());
  g_object_set_data(G_OBJECT(tabs_), GROUP_KEY, this);
  g_signal_connect(tabs_, "close-page", G_CALLBACK(on_close_page), this);
  g_signal_connect(tabs_, "page-detached", G_CALLBACK(on_page_detached), this);
  g_signal_connect(tabs_, "notify::selected-page", G_CALLBACK(on_selected_page), this);

  // A window without the desktop's title bar: the page fills it, the window buttons float over
  // the page's top band, and the tab bar lies right under them.
  GtkWidget* overlay = gtk_overlay_new();
  title_bar_ = hdy_header_bar_new();
  // The window buttons come from the icon theme, whose first use costs about as much as the
  // rest of the window: they follow once the main loop is quiet, after the page's load has started.
  when_quiet(title_bar_, [](GtkWidget* bar) { hdy_header_bar_set_show_close_button(HDY_HEADER_BAR(bar), TRUE); });
  if (chrome.overlay_title_bar || chrome.hidden_title) {
    hdy_header_bar_set_custom_title(HDY_HEADER_BAR(title_bar_), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  } else {
    hdy_header_bar_set_title(HDY_HEADER_BAR(title_bar_), chrome.title.c_str());
  }
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(tabs_));
  if (chrome.overlay_title_bar) {
    gtk_style_context_add_class(gtk_widget_get_style_context(title_bar_), "tolvane-titlebar");
    gtk_widget_set_halign(title_bar_, buttons_side());
    gtk_widget_set_valign(title_bar_, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), title_bar_);
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), this);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    tab_bar_place_ = overlay;
  } else {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), title_bar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    tab_bar_place_ = box;
  }
  if (chrome.min_inner_size) {
    gtk_widget_set_size_request(overlay, chrome.min_inner_size->first, chrome.min_inner_size->second);
  }
  if (chrome.inner_size) gtk_window_set_default_size(window_, chrome.inner_size->first, chrome.inner_size->second);
  if (chrome.center) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      int w = 0, h = 0;
      gtk_window_get_default_size(window_, &w, &h);
      w = std::max(w, 1);
      h = std::max(h, 1);
      gtk_window_move(window_, area.x + std::max(0, (area.width - w) / 2), area.y + std::max(0, (area.height - h) / 2));
    } else {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<TabGroup*>(data)->frame_origin_.reset();
                   }),
                   this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window_)));
}

TabGroup* TabGroup::make(const GroupChrome& chrome) { return new TabGroup(chrome); }

TabGroup* TabGroup::of(GtkWidget* child) {
  if (child == nullptr) return nullptr;
  GtkWidget* tabs = gtk_widget_get_ancestor(child, HDY_TYPE_TAB_VIEW);
  return tabs != nullptr ? static_cast<TabGroup*>(g_object_get_data(G_OBJECT(tabs), GROUP_KEY)) : nullptr;
}

int TabGroup::n_pages() const { return hdy_tab_view_get_n_pages(tabs_); }

GdkPoint TabGroup::position() {
  const bool mapped = gtk_widget_get_mapped(GTK_WIDGET(window_));
  if (frame_origin_ && mapped) return *frame_origin_;
  GdkPoint origin{};
  gtk_window_get_position(window_, &origin.x, &origin.y);
  if (mapped) frame_origin_ = origin;
  return origin;
}

int TabGroup::chrome_height() const {
  int height = gtk_widget_get_visible(title_bar_) ? natural_height(title_bar_) : 0;
  if (tab_bar_ != nullptr && hdy_tab_bar_get_tabs_revealed(HDY_TAB_BAR(tab_bar_))) {
    height += revealed_tab_bar_height(tab_bar_);
  }
  return height;
}

// The tab bar shows only from two pages on, and building and styling it is a good part of a
// window's first showing: a group gets it with its second page.
void TabGroup::ensure_tab_bar() {
  if (tab_bar_ != nullptr) return;
  tab_bar_ = GTK_WIDGET(hdy_tab_bar_new());
  hdy_tab_bar_set_view(HDY_TAB_BAR(tab_bar_), tabs_);
  hdy_tab_bar_set_autohide(HDY_TAB_BAR(tab_bar_), TRUE);
  if (GTK_IS_OVERLAY(tab_bar_place_)) {
    gtk_overlay_add_overlay(GTK_OVERLAY(tab_bar_place_), tab_bar_);
  } else {
    gtk_box_pack_start(GTK_BOX(tab_bar_place_), tab_bar_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(tab_bar_place_), tab_bar_, 1);  // right under the title bar
  }
  gtk_widget_show(tab_bar_);
}

HdyTabPage* TabGroup::page(GtkWidget* child) const {
  // Asked only of the group that shows the child: the tab view complains about strangers.
  if (of(child) != this) return nullptr;
  return hdy_tab_view_get_page(tabs_, child);
}

void TabGroup::append(GtkWidget* child, const std::string& title) {
  if (n_pages() > 0) ensure_tab_bar();
  hdy_tab_view_append(tabs_, child);
  set_page_title(child, title);
}

bool TabGroup::selected(GtkWidget* child) const {
  HdyTabPage* p = page(child);
  return p != nullptr && hdy_tab_page_get_selected(p);
}

void TabGroup::select(GtkWidget* child) {
  HdyTabPage* p = page(child);
  if (p == nullptr) return;
  hdy_tab_view_set_selected_page(tabs_, p);
}

void TabGroup::set_page_title(GtkWidget* child, const std::string& title) {
  HdyTabPage* p = page(child);
  if (p == nullptr) return;
  hdy_tab_page_set_title(p, title.c_str());
  if (hdy_tab_page_get_selected(p)) gtk_window_set_title(window_, title.c_str());
}

void TabGroup::move_page(GtkWidget* child, TabGroup& to, GtkWidget* next_to, bool above) {
  HdyTabPage* moving = page(child);
  HdyTabPage* anchor = to.page(next_to);
  if (moving == nullptr || anchor == nullptr || moving == anchor) return;
  int position = hdy_tab_view_get_page_position(to.tabs_, anchor) + (above ? 1 : 0);
  if (&to == this) {
    if (hdy_tab_view_get_page_position(tabs_, moving) < position) --position;
    hdy_tab_view_reorder_page(tabs_, moving, position);
    return;
  }
  HdyTabPage* was_selected = hdy_tab_view_get_selected_page(to.tabs_);
  to.ensure_tab_bar();
  busy_ = true;
  hdy_tab_view_transfer_page(tabs_, moving, to.tabs_, position);
  busy_ = false;
  // Joining does not select the new tab.
  if (was_selected != nullptr) hdy_tab_view_set_selected_page(to.tabs_, was_selected);
  render_again_after_move(child);
  release_if_empty();  // may delete this
}

TabGroup* TabGroup::split_off(GtkWidget* child) {
  HdyTabPage* leaving = page(child);
  if (leaving == nullptr) return nullptr;
  GroupChrome chrome = chrome_;
  chrome.center = false;
  chrome.title = hdy_tab_page_get_title(leaving) != nullptr ? hdy_tab_page_get_title(leaving) : "";
  TabGroup* fresh = make(chrome);
  int width = 0, height = 0;
  const GdkPoint at = position();
  gtk_window_get_size(window_, &width, &height);
  gtk_window_move(fresh->window_, at.x, at.y);
  gtk_window_resize(fresh->window_, width, height);
  busy_ = true;
  hdy_tab_view_transfer_page(tabs_, leaving, fresh->tabs_, 0);
  busy_ = false;
  render_again_after_move(child);
  release_if_empty();  // may delete this
  return fresh;
}

void TabGroup::close_page(GtkWidget* child, bool quiet) {
  HdyTabPage* closing = page(child);
  if (closing == nullptr) return;
  busy_ = true;
  quiet_ = quiet;
  closing_ = child;
  hdy_tab_view_close_page(tabs_, closing);
  closing_ = nullptr;
  quiet_ = false;
  busy_ = false;
  release_if_empty();  // may delete this
}

void TabGroup::release_if_empty() {
  if (n_pages() > 0) return;
  gtk_widget_destroy(GTK_WIDGET(window_));  // on_destroy deletes this
}

void TabGroup::selection_changed() {
  HdyTabPage* now_page = hdy_tab_view_get_selected_page(tabs_);
  GtkWidget* now = now_page != nullptr ? hdy_tab_page_get_child(now_page) : nullptr;
  if (now_page != nullptr) {
    const char* title = hdy_tab_page_get_title(now_page);
    gtk_window_set_title(window_, title != nullptr ? title : "");
  }
  if (now == shown_) return;
  GtkWidget* before = shown_;
  set_weak(shown_, now);
  // The window's focus is its selected tab's: it passes from one to the other.
  if (quiet_ || !gtk_window_is_active(window_)) return;
  if (WebviewWindow* r = record_of(before)) r->window_event(ViewEvent::Unfocused);
  if (WebviewWindow* r = record_of(now)) r->window_event(ViewEvent::Focused);
}

// ---------------------------------------------------------------- signals

// Closing a tab from the tab bar asks the page's own close rules first, later, as its window's
// close button would; only a close that our close_page started goes through at once.
gboolean TabGroup::on_close_page(HdyTabView* tabs, HdyTabPage* page, gpointer data) {
  auto* self = static_cast<TabGroup*>(data);
  GtkWidget* child = hdy_tab_page_get_child(page);
  if (child != nullptr && child == self->closing_) {
    hdy_tab_view_close_page_finish(tabs, page, TRUE);
    return GDK_EVENT_STOP;
  }
  hdy_tab_view_close_page_finish(tabs, page, FALSE);
  if (WebviewWindow* r = record_of(child)) r->request_close();
  return GDK_EVENT_STOP;
}

// A page that left in a way of the tab bar's own (a tab dragged away) can leave the group empty:
// its window goes once the drag is over.
void TabGroup::on_page_detached(HdyTabView*, HdyTabPage*, gint, gpointer data) {
  auto* self = static_cast<TabGroup*>(data);
  if (self->busy_ || self->n_pages() > 0) return;
  gtk_widget_hide(GTK_WIDGET(self->window_));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer window) -> gboolean {
        if (auto* group = static_cast<TabGroup*>(g_object_get_data(G_OBJECT(window), GROUP_KEY))) {
          group->release_if_empty();
        }
        return G_SOURCE_REMOVE;
      },
      g_object_ref(self->window_), g_object_unref);
}

void TabGroup::on_selected_page(GObject*, GParamSpec*, gpointer data) { static_cast<TabGroup*>(data)->selection_changed(); }

// The tab bar lies over the page right under the title bar, across the whole width.
gboolean TabGroup::on_child_position(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<TabGroup*>(data);
  if (widget != self->tab_bar_) return FALSE;
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(overlay));
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height_for_width(widget, width, &minimum, &natural);
  allocation->x = 0;
  allocation->y = gtk_widget_get_visible(self->title_bar_) ? natural_height(self->title_bar_) : 0;
  allocation->width = width;
  allocation->height = natural;
  return TRUE;
}

// The window's close button closes its selected tab, by that tab's own rules.
gboolean TabGroup::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<TabGroup*>(data);
  HdyTabPage* selected = hdy_tab_view_get_selected_page(self->tabs_);
  if (WebviewWindow* r = record_of(selected != nullptr ? hdy_tab_page_get_child(selected) : nullptr)) {
    r->request_close();
  }
  return TRUE;  // the window goes only with its last page
}

// Destroyed from outside while it still shows pages: their records end with it.
void TabGroup::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<TabGroup*>(data);
  std::vector<WebviewWindow*> records;
  for (int i = 0; i < self->n_pages(); ++i) {
    if (WebviewWindow* r = record_of(hdy_tab_page_get_child(hdy_tab_view_get_nth_page(self->tabs_, i)))) {
      records.push_back(r);
    }
  }
  g_signal_handlers_disconnect_by_data(self->tabs_, self);
  g_signal_handlers_disconnect_by_data(self->window_, self);
  g_object_set_data(G_OBJECT(self->tabs_), GROUP_KEY, nullptr);
  g_object_set_data(G_OBJECT(self->window_), GROUP_KEY, nullptr);
  set_weak(self->shown_, nullptr);
  delete self;
  for (WebviewWindow* r : records) r->group_gone();
}

gboolean TabGroup::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* self = static_cast<TabGroup*>(data);
  HdyTabPage* selected = hdy_tab_view_get_selected_page(self->tabs_);
  GtkWidget* child = selected != nullptr ? hdy_tab_page_get_child(selected) : nullptr;
  set_weak(self->shown_, child);
  if (WebviewWindow* r = record_of(child)) r->window_event(event->in ? ViewEvent::Focused : ViewEvent::Unfocused);
  return FALSE;
}

// Every tab of the window moved or changed size with it.
gboolean TabGroup::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<TabGroup*>(data);
  const bool resized = event->width != self->width_ || event->height != self->height_;
  const bool moved = event->x != self->x_ || event->y != self->y_;
  self->width_ = event->width;
  self->height_ = event->height;
  self->x_ = event->x;
  self->y_ = event->y;
  self->frame_origin_.reset();  // asked again at the next measure
  std::vector<WebKitWebView*> views;
  for (int i = 0; i < self->n_pages(); ++i) {
    GtkWidget* child = hdy_tab_page_get_child(hdy_tab_view_get_nth_page(self->tabs_, i));
    if (WEBKIT_IS_WEB_VIEW(child)) views.push_back(WEBKIT_WEB_VIEW(g_object_ref(child)));
  }
  // A handler may close tabs: each is looked up again before it hears of it.
  for (WebKitWebView* view : views) {
    if (WebviewWindow* r = window_of(view)) {
      if (resized) r->window_event(ViewEvent::Resized);
      if (moved && window_of(view) == r) r->window_event(ViewEvent::Moved);
    }
    g_object_unref(view);
  }
  return FALSE;
}

gboolean TabGroup::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<TabGroup*>(data)->state_ = event->new_window_state;
  return FALSE;
}

}  // namespace tolvane::shell::gtk
