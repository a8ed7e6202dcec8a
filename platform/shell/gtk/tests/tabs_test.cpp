// Native tabs on GTK (run under Xvfb): windows that share a tabbing identifier join as tabs of one
// window, whose measured inset counts its title bar and its tab bar.
#include <tolvane/shell/gtk/backend.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <handy.h>

#include <chrono>
#include <functional>
#include <set>

using namespace tolvane::shell;

namespace {

// Runs the loop's pending work until `done` holds; false when it did not within the bound.
bool pump_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

std::set<GtkWindow*> toplevels() {
  std::set<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) out.insert(GTK_WINDOW(l->data));
  g_list_free(all);
  return out;
}

GtkWindow* new_toplevel(const std::set<GtkWindow*>& before) {
  for (GtkWindow* w : toplevels()) {
    if (!before.contains(w) && !GTK_IS_OFFSCREEN_WINDOW(w)) return w;
  }
  return nullptr;
}

struct Search {
  GType type;
  std::vector<GtkWidget*>* out;
};

void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& out) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  Search search{type, &out};
  gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) {
    auto* s = static_cast<Search*>(data);
    collect(child, s->type, *s->out);
  }, &search);
}

GtkWidget* find_one(GtkWindow* window, GType type) {
  std::vector<GtkWidget*> found;
  collect(GTK_WIDGET(window), type, found);
  return found.empty() ? nullptr : found.front();
}

WindowSettings tab_window(std::string label, std::string title) {
  WindowSettings s;
  s.label = std::move(label);
  s.url = tolvane::url::parse("about:blank").value();
  s.title = std::move(title);
  s.inner_size = Size{900, 600};
  s.title_bar_style = TitleBarStyle::Overlay;
  s.hidden_title = true;
  s.tabbing_identifier = "tolvane";
  return s;
}

double inset(const NativeMeasures& m) { return m.frame.height - m.content_layout.height; }

TEST(GtkTabs, WindowsWithOneTabbingIdentifierBecomeTabsOfOneWindowAndTheInsetCountsTheTabBar) {
  auto backend = gtk::make_gtk_backend();
  const int code = backend->run([&] {
    // Settled sizes at once: the tab bar's reveal is not animated.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    auto before = toplevels();
    ASSERT_TRUE(backend->create_window(tab_window("a", "A")).has_value());
    GtkWindow* a = new_toplevel(before);
    before = toplevels();
    ASSERT_TRUE(backend->create_window(tab_window("b", "B")).has_value());
    GtkWindow* b = new_toplevel(before);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    GtkWidget* title_bar = find_one(a, HDY_TYPE_HEADER_BAR);
    GtkWidget* tab_bar = find_one(a, HDY_TYPE_TAB_BAR);
    GtkWidget* tab_view = find_one(a, HDY_TYPE_TAB_VIEW);
    ASSERT_TRUE(title_bar && tab_bar && tab_view);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(a)) && gtk_widget_get_allocated_height(title_bar) > 1; }));

    // Alone, a window's inset is its title bar.
    auto alone = backend->native_measures("a");
    ASSERT_TRUE(alone.has_value());
    const int title_height = gtk_widget_get_allocated_height(title_bar);
    EXPECT_EQ(inset(*alone), title_height);
    EXPECT_FALSE(hdy_tab_bar_get_tabs_revealed(HDY_TAB_BAR(tab_bar)));

    ASSERT_TRUE(backend->add_tabbed_window("a", "b", TabPlacement::Above).has_value());
    ASSERT_TRUE(backend->make_key_and_order_front("b").has_value());
    ASSERT_TRUE(pump_until([&] {
      return hdy_tab_bar_get_tabs_revealed(HDY_TAB_BAR(tab_bar)) && gtk_widget_get_allocated_height(tab_bar) > 1;
    }));
    ASSERT_TRUE(pump_until([&] {
      auto m = backend->native_measures("b");
      return m && inset(*m) == gtk_widget_get_allocated_height(title_bar) + gtk_widget_get_allocated_height(tab_bar);
    })) << "title bar " << gtk_widget_get_allocated_height(title_bar) << ", tab bar "
        << gtk_widget_get_allocated_height(tab_bar);

    // Two tabs of the first window, the second selected; the second's own window is hidden.
    EXPECT_EQ(hdy_tab_view_get_n_pages(HDY_TAB_VIEW(tab_view)), 2);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(b)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(a)));
    const auto ma = backend->native_measures("a");
    const auto mb = backend->native_measures("b");
    ASSERT_TRUE(ma && mb);
    EXPECT_EQ(ma->frame, mb->frame) << "one native window";
    EXPECT_EQ(inset(*ma), inset(*mb));
    EXPECT_GT(inset(*mb), inset(*alone));
    EXPECT_EQ(backend->is_visible("b"), true);
    EXPECT_EQ(backend->is_visible("a"), false) << "behind the selected tab";
    EXPECT_EQ(backend->title("b"), "B");

    // A window cannot be a tab of itself, nor join a group of another identifier.
    EXPECT_FALSE(backend->add_tabbed_window("a", "a", TabPlacement::Above).has_value());

    // Selecting the first tab again, then hiding the second: it leaves, the tab bar goes.
    ASSERT_TRUE(backend->show("a").has_value());
    EXPECT_EQ(backend->is_visible("a"), true);
    EXPECT_EQ(backend->is_visible("b"), false);
    ASSERT_TRUE(backend->hide("b").has_value());
    ASSERT_TRUE(pump_until([&] { return !hdy_tab_bar_get_tabs_revealed(HDY_TAB_BAR(tab_bar)); }));
    EXPECT_EQ(hdy_tab_view_get_n_pages(HDY_TAB_VIEW(tab_view)), 1);
    ASSERT_TRUE(pump_until([&] {
      auto m = backend->native_measures("a");
      return m && inset(*m) == gtk_widget_get_allocated_height(title_bar);
    }));
    EXPECT_EQ(backend->is_visible("b"), false);
    EXPECT_EQ(backend->is_visible("a"), true);

    // The window that shows the group leaves it (as the main window does when its close hides
    // it): the other tab moves into its own window, which takes the place on the screen.
    ASSERT_TRUE(backend->add_tabbed_window("a", "b", TabPlacement::Above).has_value());
    ASSERT_TRUE(backend->make_key_and_order_front("b").has_value());
    ASSERT_TRUE(pump_until([&] { return hdy_tab_bar_get_tabs_revealed(HDY_TAB_BAR(tab_bar)); }));
    ASSERT_TRUE(backend->hide("a").has_value());
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(a)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(b)));
    EXPECT_EQ(backend->is_visible("b"), true);
    EXPECT_EQ(backend->is_visible("a"), false);
    EXPECT_EQ(hdy_tab_view_get_n_pages(HDY_TAB_VIEW(tab_view)), 1);

    // Closing a tab really closes it; the window that stays loses its tab bar.
    ASSERT_TRUE(backend->show("a").has_value());
    ASSERT_TRUE(backend->add_tabbed_window("a", "b", TabPlacement::Above).has_value());
    ASSERT_TRUE(pump_until([&] { return hdy_tab_bar_get_tabs_revealed(HDY_TAB_BAR(tab_bar)); }));
    ASSERT_TRUE(backend->close("b").has_value());
    ASSERT_TRUE(pump_until([&] { return !backend->has_window("b"); }));
    ASSERT_TRUE(pump_until([&] { return !hdy_tab_bar_get_tabs_revealed(HDY_TAB_BAR(tab_bar)); }));
    EXPECT_EQ(hdy_tab_view_get_n_pages(HDY_TAB_VIEW(tab_view)), 1);
    EXPECT_EQ(backend->is_visible("a"), true);
    backend->quit(0);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
