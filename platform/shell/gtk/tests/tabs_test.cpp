// Native tabs on GTK (under Xvfb): windows of one tabbing identifier join as tabs of one window;
// each label keeps addressing its own page; closing, hiding and quitting in any order leave no
// empty window behind. Every GTK or libhandy critical ends the test (see main below).
#include "main_loop.hpp"

#include <tolvane/shell/gtk/backend.hpp>
#include <tolvane/shell/shell.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <handy.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace tolvane::shell;

namespace {

void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& out) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr; l = l->next) collect(GTK_WIDGET(l->data), type, out);
  g_list_free(children);
  // Overlays keep their overlaid children among the container's children too.
}

GtkWidget* find_one(GtkWidget* root, GType type) {
  std::vector<GtkWidget*> found;
  collect(root, type, found);
  return found.empty() ? nullptr : found.front();
}

// The application's top-level windows (tab groups), and the pages each one shows.
struct Toplevel {
  GtkWindow* window;
  bool visible;
  int pages;
};
std::vector<Toplevel> toplevels() {
  std::vector<Toplevel> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (!HDY_IS_WINDOW(l->data)) continue;
    GtkWidget* tabs = find_one(GTK_WIDGET(l->data), HDY_TYPE_TAB_VIEW);
    out.push_back({GTK_WINDOW(l->data), gtk_widget_get_visible(GTK_WIDGET(l->data)) != FALSE,
                   tabs != nullptr ? hdy_tab_view_get_n_pages(HDY_TAB_VIEW(tabs)) : -1});
  }
  g_list_free(all);
  return out;
}
int visible_toplevels() {
  auto all = toplevels();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [](const Toplevel& t) { return t.visible; }));
}
bool no_empty_window() {
  auto all = toplevels();
  return std::all_of(all.begin(), all.end(), [](const Toplevel& t) { return t.pages > 0; });
}

double inset(const NativeWindow& w) {
  return w.frame().value().height - w.content_layout_rect().value().height;
}

// The application's way with windows: "main" only hides when closed; the others really close.
struct Fixture {
  std::map<std::string, int> destroyed;
  std::map<std::string, std::string> page_titles;  // from each label's own title hook
  std::optional<App> app_;
  const App& app() const { return *app_; }

  Result<Window> open(const std::string& label, const std::string& url = "about:blank",
                      TitleBarStyle style = TitleBarStyle::Overlay) {
    return WindowBuilder(app(), label, tolvane::url::parse(url).value())
        .title(label)
        .inner_size(900, 600)
        .title_bar_style(style)
        .hidden_title(style == TitleBarStyle::Overlay)
        .tabbing_identifier("tolvane")
        .on_document_title_changed([this](const Window& w, const std::string& t) { page_titles[w.label()] = t; })
        .build();
  }
  Window window(const std::string& label) const { return app().get_webview_window(label).value(); }
  // Joins `child` right after `parent` and selects it, as the application's tab opening does.
  void join(const std::string& parent, const std::string& child) {
    auto p = window(parent).native();
    auto c = window(child).native();
    ASSERT_TRUE(p && c);
    ASSERT_TRUE(p->add_tabbed_window(*c, TabPlacement::Above).has_value());
    ASSERT_TRUE(c->make_key_and_order_front().has_value());
  }
  bool gone(const std::string& label) { return destroyed[label] == 1 && !app().get_webview_window(label); }
};

// Runs `body` on the main thread of a GTK application with the fixture's window rules; returns
// the exit code of its loop.
int run_app(const std::function<void(Fixture&)>& body) {
  Fixture f;
  Builder builder;
  builder.on_window_event([&f](const Window& w, const WindowEvent& e) {
    if (e.kind() == WindowEventKind::Destroyed) ++f.destroyed[w.label()];
    if (e.kind() == WindowEventKind::CloseRequested && w.label() == "main") {
      e.prevent_close();
      (void)w.hide();
    }
  });
  builder.setup([&](App& app) -> Result<void> {
    f.app_ = app;
    body(f);
    app.exit(0);
    return {};
  });
  ShellSetup setup;
  setup.settings.identifier = "example.shell.gtk-tabs-test";
  auto built = builder.build(std::move(setup), gtk::make_gtk_backend());
  if (!built) {
    ADD_FAILURE() << built.error().message;
    return -1;
  }
  return built->run_until_exit({});
}

TEST(GtkTabs, TabsShareOneWindowAndTheInsetCountsTheTabBarWhileItIsShown) {
  EXPECT_EQ(run_app([](Fixture& f) {
              ASSERT_TRUE(f.open("main").has_value());
              ASSERT_TRUE(f.open("tab-1").has_value());
              ASSERT_TRUE(pump_until([] { return visible_toplevels() == 2; }));
              auto main_native = f.window("main").native().value();
              auto tab_native = f.window("tab-1").native().value();
              GtkWindow* main_window = nullptr;
              std::vector<GtkWidget*> title_bars;
              for (const auto& t : toplevels()) {
                if (std::string(gtk_window_get_title(t.window)) == "main") main_window = t.window;
                title_bars.push_back(find_one(GTK_WIDGET(t.window), HDY_TYPE_HEADER_BAR));
              }
              ASSERT_NE(main_window, nullptr);
              GtkWidget* title_bar = find_one(GTK_WIDGET(main_window), HDY_TYPE_HEADER_BAR);
              ASSERT_TRUE(title_bar);
              // A window of one page has no tab bar yet; its window buttons follow once the loop
              // has nothing more urgent, and the inset counts the title bar as it then is.
              EXPECT_EQ(find_one(GTK_WIDGET(main_window), HDY_TYPE_TAB_BAR), nullptr);
              ASSERT_TRUE(pump_until([&] {
                return std::all_of(title_bars.begin(), title_bars.end(), [](GtkWidget* bar) {
                  return bar != nullptr && hdy_header_bar_get_show_close_button(HDY_HEADER_BAR(bar));
                });
              }));
              EXPECT_TRUE(pump_until([&] {
                return gtk_widget_get_allocated_height(title_bar) > 1 &&
                       inset(main_native) == gtk_widget_get_allocated_height(title_bar);
              })) << "alone: the title bar";
              const double alone = inset(main_native);
              EXPECT_TRUE(pump_until([&] { return inset(tab_native) == alone; })) << inset(tab_native) << " " << alone;

              f.join("main", "tab-1");
              // One window on the screen, two pages in it, the new one selected, under a tab bar.
              EXPECT_TRUE(pump_until([] { return visible_toplevels() == 1 && no_empty_window(); }));
              GtkWidget* tab_bar = find_one(GTK_WIDGET(main_window), HDY_TYPE_TAB_BAR);
              ASSERT_TRUE(tab_bar);
              EXPECT_EQ(toplevels().size(), 1u);
              EXPECT_EQ(main_native.frame().value(), tab_native.frame().value()) << "one native window";
              const double tabbed = inset(tab_native);
              EXPECT_GT(tabbed, alone);
              EXPECT_EQ(inset(main_native), tabbed);
              // Once the tab bar's slide has ended, the chrome covers exactly what the measure says.
              EXPECT_TRUE(pump_until([&] {
                return gtk_widget_get_allocated_height(title_bar) + gtk_widget_get_allocated_height(tab_bar) == tabbed;
              })) << gtk_widget_get_allocated_height(title_bar) << " + " << gtk_widget_get_allocated_height(tab_bar);

              // Closing the tab: its page goes, the tab bar with it, and the inset is the title bar's.
              ASSERT_TRUE(f.window("tab-1").close().has_value());
              ASSERT_TRUE(pump_until([&] { return f.gone("tab-1"); }));
              EXPECT_EQ(inset(main_native), alone);
              EXPECT_TRUE(f.window("main").is_visible().value());
            }),
            0);
}

// The frame's place is kept from the window's configure events rather than asked of the X server
// at every measure: it must still follow each move, and a window split off keeps the place.
TEST(GtkTabs, TheFrameFollowsTheWindowWhereverItMoves) {
  EXPECT_EQ(run_app([](Fixture& f) {
              ASSERT_TRUE(f.open("main").has_value());
              ASSERT_TRUE(f.open("tab-1").has_value());
              f.join("main", "tab-1");
              ASSERT_TRUE(pump_until([] { return visible_toplevels() == 1 && no_empty_window(); }));
              GtkWindow* shown = nullptr;
              for (const auto& t : toplevels()) {
                if (t.visible) shown = t.window;
              }
              ASSERT_NE(shown, nullptr);
              auto native = f.window("main").native().value();
              for (const auto& [x, y] : std::array<std::pair<int, int>, 3>{{{137, 91}, {20, 300}, {137, 91}}}) {
                gtk_window_move(shown, x, y);
                // Only the move's configure event can bring the measure there: a place kept from
                // before it would never match.
                EXPECT_TRUE(pump_until([&] {
                  const auto frame = native.frame().value();
                  return frame.x == x && frame.y == y;
                })) << "moved to " << x << "," << y << ", measured at " << native.frame().value().x << ","
                    << native.frame().value().y;
              }
              // Hidden, "tab-1" leaves for a window of its own in the same place.
              ASSERT_TRUE(f.window("tab-1").hide().has_value());
              const auto split = f.window("tab-1").native().value().frame().value();
              EXPECT_EQ(split.x, 137);
              EXPECT_EQ(split.y, 91);
            }),
            0);
}

TEST(GtkTabs, UnderTheDesktopsTitleBarTheTabBarComesBetweenItAndThePage) {
  EXPECT_EQ(run_app([](Fixture& f) {
              for (const char* label : {"main", "tab-1"}) {
                ASSERT_TRUE(f.open(label, "about:blank", TitleBarStyle::Visible).has_value());
              }
              ASSERT_TRUE(pump_until([] { return visible_toplevels() == 2; }));
              auto main_native = f.window("main").native().value();
              const double alone = inset(main_native);
              f.join("main", "tab-1");
              ASSERT_TRUE(pump_until([] { return toplevels().size() == 1; }));
              GtkWidget* window = GTK_WIDGET(toplevels().front().window);
              GtkWidget* tab_bar = find_one(window, HDY_TYPE_TAB_BAR);
              ASSERT_TRUE(tab_bar);
              GtkWidget* column = gtk_widget_get_parent(tab_bar);
              ASSERT_TRUE(GTK_IS_BOX(column));
              GList* children = gtk_container_get_children(GTK_CONTAINER(column));
              std::vector<GType> order;
              for (GList* l = children; l != nullptr; l = l->next) order.push_back(G_OBJECT_TYPE(l->data));
              g_list_free(children);
              EXPECT_EQ(order, (std::vector<GType>{HDY_TYPE_HEADER_BAR, HDY_TYPE_TAB_BAR, GTK_TYPE_OVERLAY}));
              EXPECT_TRUE(pump_until([&] { return inset(main_native) > alone; }));
            }),
            0);
}

TEST(GtkTabs, EachLabelKeepsAddressingItsOwnPage) {
  EXPECT_EQ(run_app([](Fixture& f) {
              for (const char* label : {"main", "tab-1", "tab-2"}) ASSERT_TRUE(f.open(label).has_value());
              f.join("main", "tab-1");
              f.join("tab-1", "tab-2");
              ASSERT_TRUE(pump_until([] { return toplevels().size() == 1; }));
              GtkWindow* window = toplevels().front().window;
              auto visible = [&](const char* l) { return f.window(l).is_visible().value(); };
              EXPECT_TRUE(visible("tab-2"));
              EXPECT_FALSE(visible("main"));
              EXPECT_FALSE(visible("tab-1"));

              // Script evaluation reaches each label's own page, whichever tab is shown.
              for (const char* label : {"main", "tab-1", "tab-2"}) {
                ASSERT_TRUE(f.window(label).eval(std::string("document.title = 'page of ") + label + "'").has_value());
              }
              EXPECT_TRUE(pump_until([&] { return f.page_titles.size() == 3; }));
              for (const char* label : {"main", "tab-1", "tab-2"}) {
                EXPECT_EQ(f.page_titles[label], std::string("page of ") + label);
              }

              // Titles: each label keeps its own; the window shows the selected tab's.
              ASSERT_TRUE(f.window("tab-1").set_title("Eins").has_value());
              ASSERT_TRUE(f.window("tab-2").set_title("Zwei").has_value());
              EXPECT_EQ(f.window("tab-1").title().value(), "Eins");
              EXPECT_STREQ(gtk_window_get_title(window), "Zwei");

              // Show and focus select the label's own tab.
              ASSERT_TRUE(f.window("tab-1").show().has_value());
              EXPECT_TRUE(visible("tab-1"));
              EXPECT_FALSE(visible("tab-2"));
              EXPECT_STREQ(gtk_window_get_title(window), "Eins");
              ASSERT_TRUE(f.window("main").set_focus().has_value());
              EXPECT_TRUE(visible("main"));
              EXPECT_TRUE(pump_until([&] { return f.window("main").is_focused().value(); }));
              EXPECT_FALSE(f.window("tab-1").is_focused().value());

              // Hiding a tab takes it out into a hidden window of its own; the rest stay shown.
              ASSERT_TRUE(f.window("tab-1").hide().has_value());
              EXPECT_FALSE(visible("tab-1"));
              EXPECT_EQ(visible_toplevels(), 1);
              EXPECT_EQ(toplevels().size(), 2u);
              EXPECT_TRUE(visible("main"));
              EXPECT_EQ(f.window("tab-1").title().value(), "Eins");
              ASSERT_TRUE(f.window("tab-1").show().has_value());
              EXPECT_TRUE(visible("tab-1"));
              EXPECT_EQ(visible_toplevels(), 2);
              EXPECT_TRUE(no_empty_window());

              // Measures follow the label: the lone tab has no tab bar, the pair in the other window has.
              const double lone = inset(f.window("tab-1").native().value());
              const double pair = inset(f.window("tab-2").native().value());
              EXPECT_LT(lone, pair);
              EXPECT_EQ(inset(f.window("main").native().value()), pair);
            }),
            0);
}

// The sign-in callback brings "main" back by un-minimising it and focusing it without showing a
// hidden window. Behind another tab of a shown window, "main" is not hidden: its tab is selected
// and has the focus, as bringing its window to the front would. A hidden "main" stays hidden.
TEST(GtkTabs, FocusWithoutShowingSelectsATabBehindAnotherInAShownWindow) {
  EXPECT_EQ(run_app([](Fixture& f) {
              for (const char* label : {"main", "tab-1"}) ASSERT_TRUE(f.open(label).has_value());
              f.join("main", "tab-1");
              ASSERT_TRUE(pump_until([] { return visible_toplevels() == 1 && toplevels().size() == 1; }));
              GtkWindow* window = toplevels().front().window;
              auto main = f.window("main");
              auto tab = f.window("tab-1");
              ASSERT_TRUE(pump_until([&] { return tab.is_focused().value(); }));
              ASSERT_FALSE(main.is_visible().value());

              ASSERT_TRUE(main.unminimize().has_value());
              ASSERT_TRUE(main.set_focus(HiddenWindow::KeepHidden).has_value());
              EXPECT_TRUE(main.is_visible().value());
              EXPECT_FALSE(tab.is_visible().value());
              EXPECT_STREQ(gtk_window_get_title(window), "main");
              EXPECT_TRUE(pump_until([&] { return main.is_focused().value(); }));
              EXPECT_FALSE(tab.is_focused().value());

              // Hidden, "main" has a window of its own that stays hidden; the tab keeps its place.
              ASSERT_TRUE(main.hide().has_value());
              ASSERT_TRUE(tab.show().has_value());
              ASSERT_TRUE(main.unminimize().has_value());
              ASSERT_TRUE(main.set_focus(HiddenWindow::KeepHidden).has_value());
              EXPECT_FALSE(main.is_visible().value());
              EXPECT_TRUE(tab.is_visible().value());
              EXPECT_EQ(visible_toplevels(), 1);
            }),
            0);
}

// The colour in the middle of the window's content as the display shows it.
std::array<int, 3> middle_colour(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return {-1, -1, -1};
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  const int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
  // Read from the screen, where the window's own pixels and the web view's meet.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x + width / 2, y + height / 2, 1, 1);
  if (shot == nullptr) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  std::array<int, 3> rgb{p[0], p[1], p[2]};
  g_object_unref(shot);
  return rgb;
}

TEST(GtkTabs, TheSelectedTabsPageIsDrawn) {
  // Fixed elements take the page into composited drawing, as the web app's pages do.
  const std::string page = "data:text/html,<div style='position:fixed;top:2px;left:40px'>x</div>"
                           "<body style='background:rgb";
  const std::string green = page + "(0,200,0)'>";
  const std::string blue = page + "(0,0,200)'>";
  const std::array<int, 3> GREEN{0, 200, 0}, BLUE{0, 0, 200};
  EXPECT_EQ(run_app([&](Fixture& f) {
              ASSERT_TRUE(f.open("main", green).has_value());
              ASSERT_TRUE(pump_until([] { return visible_toplevels() == 1; }));
              GtkWindow* main_window = toplevels().front().window;
              EXPECT_TRUE(pump_until([&] { return middle_colour(main_window) == GREEN; }));
              ASSERT_TRUE(f.open("tab-1", blue).has_value());
              ASSERT_TRUE(pump_until([] { return visible_toplevels() == 2; }));
              // The new window, beside main's and of its size, has its page on the screen before it
              // joins: the page moves into a place of the very same size.
              GtkWindow* tab_window = nullptr;
              for (const auto& t : toplevels()) {
                if (t.window != main_window) tab_window = t.window;
              }
              ASSERT_NE(tab_window, nullptr);
              gtk_window_move(tab_window, 650, 380);
              EXPECT_TRUE(pump_until([&] {
                return middle_colour(tab_window) == BLUE && middle_colour(main_window) == GREEN;
              }));
              f.join("main", "tab-1");
              EXPECT_TRUE(pump_until([&] { return middle_colour(main_window) == BLUE; }))
                  << middle_colour(main_window)[0] << "," << middle_colour(main_window)[1] << ","
                  << middle_colour(main_window)[2];
              ASSERT_TRUE(f.window("main").show().has_value());
              EXPECT_TRUE(pump_until([&] { return middle_colour(main_window) == GREEN; }));
            }),
            0);
}

// One busy-looping process per core for as long as it lives: the test's own load, ended with
// the test whatever its outcome (and by the kernel should the test itself die).
class BusyMachine {
 public:
  BusyMachine() {
    const pid_t parent = getpid();
    const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~BusyMachine() {
    for (const pid_t pid : children_) kill(pid, SIGKILL);
    for (const pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;
  std::size_t size() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

std::string flat_page(const std::array<int, 3>& rgb) {
  // A fixed element, as the web app's pages have.
  return "data:text/html,<div style='position:fixed;top:2px;left:40px'>x</div><body style='background:rgb(" +
         std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," + std::to_string(rgb[2]) + ")'>";
}

std::string text(const std::array<int, 3>& rgb) {
  return std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," + std::to_string(rgb[2]);
}

// Twenty tabs opened as the application's tab task opens them: off the main thread, the window
// is made and, its page still loading (its web process has not even started), a step posted to
// the main thread joins it to the active tab's group and brings it to the front. Each new tab's
// own page must be on the screen.
void twenty_tabs_each_show_their_page() {
  constexpr int TABS = 20;
  EXPECT_EQ(run_app([&](Fixture& f) {
              const std::array<int, 3> first{0, 40, 250};
              ASSERT_TRUE(f.open("main", flat_page(first)).has_value());
              ASSERT_TRUE(pump_until([] { return visible_toplevels() == 1; }));
              GtkWindow* window = toplevels().front().window;
              ASSERT_TRUE(pump_until([&] { return middle_colour(window) == first; }));
              std::vector<std::string> blank;
              std::string parent = "main";
              for (int i = 1; i <= TABS; ++i) {
                const std::string label = "tab-" + std::to_string(i);
                const std::array<int, 3> colour{10 * i, 40, 250 - 10 * i};
                ASSERT_TRUE(f.app().spawn([&f, label, parent, page = flat_page(colour)] {
                  const auto active = f.app().get_webview_window(parent);
                  auto child = f.open(label, page);
                  if (!child || !active || active->is_visible() != true) return;
                  (void)f.app().run_on_main_thread([parent = *active, child = *child] {
                    auto p = parent.native();
                    auto c = child.native();
                    if (p && c && p->add_tabbed_window(*c, TabPlacement::Above)) (void)c->make_key_and_order_front();
                  });
                }));
                // Joined: the tab's own window has gone, and main's window shows its page.
                const bool joined = pump_until([&] {
                  return toplevels().size() == 1 && f.app().get_webview_window(label) &&
                         f.window(label).is_visible() == true;
                });
                ASSERT_TRUE(joined) << label << " joins main's window";
                if (!pump_until([&] { return middle_colour(window) == colour; })) {
                  blank.push_back(label + " (" + text(middle_colour(window)) + ")");
                }
                parent = label;
              }
              EXPECT_TRUE(blank.empty()) << TABS - blank.size() << "/" << TABS << " tabs showed their page; not: "
                                         << ::testing::PrintToString(blank);
            }),
            0);
}

TEST(GtkTabs, EveryNewTabShowsItsPage) { twenty_tabs_each_show_their_page(); }

TEST(GtkTabs, EveryNewTabShowsItsPageOnABusyMachine) {
  BusyMachine busy;
  ASSERT_GT(busy.size(), 0u);
  twenty_tabs_each_show_their_page();
}

// Sequences of tab operations, each checked after every step: no window without pages, each
// closed label destroyed once, "main" only ever hidden.
struct Sequence {
  const char* name;
  int tabs;                          // windows besides "main", each joined to the window before it
  std::vector<std::string> closes;   // in this order
  bool join_while_closing = false;   // the first close's step is still pending while a tab joins
  bool quit_with_tabs_open = false;  // the loop ends with the remaining tabs open
  // Before the closes: a new window's join to "main" is posted (as the tab task posts it) and the
  // new window is closed before (true) or after (false) that join is carried out.
  std::optional<bool> closed_before_its_join = std::nullopt;
};

void run_sequence(const Sequence& s) {
  SCOPED_TRACE(s.name);
  EXPECT_EQ(run_app([&](Fixture& f) {
              std::vector<std::string> labels{"main"};
              for (int i = 1; i <= s.tabs; ++i) labels.push_back("tab-" + std::to_string(i));
              for (const auto& l : labels) ASSERT_TRUE(f.open(l).has_value()) << l;
              for (std::size_t i = 1; i < labels.size(); ++i) f.join(labels[i - 1], labels[i]);
              ASSERT_TRUE(pump_until([] { return visible_toplevels() == 1 && no_empty_window(); }));
              EXPECT_EQ(toplevels().size(), 1u);

              std::set<std::string> open(labels.begin(), labels.end());
              if (s.closed_before_its_join) {
                ASSERT_TRUE(f.open("pending").has_value());
                if (*s.closed_before_its_join) {
                  ASSERT_TRUE(f.window("pending").close().has_value());
                }
                // A join that finds the window gone fails quietly, as add_as_tab's does.
                g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
                  auto* fixture = static_cast<Fixture*>(data);
                  auto parent = fixture->app().get_webview_window("main");
                  auto child = fixture->app().get_webview_window("pending");
                  if (parent && child) {
                    auto p = parent->native();
                    auto c = child->native();
                    if (p && c && p->add_tabbed_window(*c, TabPlacement::Above)) (void)c->make_key_and_order_front();
                  }
                  return G_SOURCE_REMOVE;
                }, &f, nullptr);
                if (!*s.closed_before_its_join) {
                  ASSERT_TRUE(f.window("pending").close().has_value());
                }
                ASSERT_TRUE(pump_until([&] { return f.gone("pending"); }));
                EXPECT_TRUE(no_empty_window());
                EXPECT_EQ(visible_toplevels(), 1);
              }
              bool main_hidden = false;
              for (std::size_t step = 0; step < s.closes.size(); ++step) {
                const std::string& label = s.closes[step];
                SCOPED_TRACE("close " + label);
                ASSERT_TRUE(f.window(label).close().has_value());
                if (step == 0 && s.join_while_closing) {
                  // Another window joins the closing tab's group before the close is decided.
                  ASSERT_TRUE(f.open("late").has_value());
                  f.join(label, "late");
                  open.insert("late");
                }
                if (label == "main") {
                  ASSERT_TRUE(pump_until([&] { return !f.window("main").is_visible().value(); }));
                  main_hidden = true;
                } else {
                  ASSERT_TRUE(pump_until([&] { return f.gone(label); }));
                  open.erase(label);
                }
                EXPECT_TRUE(no_empty_window());
                const bool others_left = open.size() > 1;
                // The other tabs stay usable in one shown window; "main" waits hidden.
                EXPECT_EQ(visible_toplevels(), others_left ? 1 : (main_hidden ? 0 : 1));
                if (main_hidden) {
                  EXPECT_TRUE(f.app().get_webview_window("main").has_value());
                  EXPECT_EQ(f.destroyed["main"], 0);
                }
                for (const auto& l : open) {
                  auto w = f.window(l);
                  EXPECT_TRUE(w.native().has_value()) << l;
                  EXPECT_TRUE(w.set_title("still " + l).has_value()) << l;
                }
              }
              if (s.quit_with_tabs_open) return;  // the loop ends with whatever is open
              // Whatever is still open closes too, "main" last (it only hides).
              for (const auto& l : std::set<std::string>(open)) {
                if (l == "main") continue;
                ASSERT_TRUE(f.window(l).close().has_value());
                ASSERT_TRUE(pump_until([&] { return f.gone(l); })) << l;
              }
              EXPECT_TRUE(no_empty_window());
              EXPECT_TRUE(pump_until([] { return toplevels().size() == 1u; }))
                  << "only main's own window is left: " << toplevels().size();
            }),
            0);
}

TEST(GtkTabs, SequencesOfOpeningAndClosingLeaveNoEmptyWindow) {
  const Sequence sequences[] = {
      {"one window", 0, {"main"}},
      {"two, tab first", 1, {"tab-1", "main"}},
      {"two, main first", 1, {"main", "tab-1"}},
      {"three, middle first", 2, {"tab-1", "main", "tab-2"}},
      {"three, main first", 2, {"main", "tab-2", "tab-1"}},
      {"four, last to first", 3, {"tab-3", "tab-2", "tab-1", "main"}},
      {"five, mixed", 4, {"tab-2", "main", "tab-4", "tab-1", "tab-3"}},
      {"five, main first then in order", 4, {"main", "tab-1", "tab-2", "tab-3", "tab-4"}},
      {"a tab joins while its group's tab is closing", 2, {"tab-2", "tab-1"}, true},
      {"a tab joins main while main is closing", 1, {"main", "tab-1"}, true},
      {"a window closes before its pending join", 2, {"tab-1", "main"}, false, false, true},
      {"a window closes right after its pending join", 2, {"main", "tab-2"}, false, false, false},
      {"quit with five tabs open", 4, {}, false, true},
      {"quit with main hidden and tabs open", 3, {"main", "tab-2"}, false, true},
  };
  for (const auto& s : sequences) run_sequence(s);
}

}  // namespace

int main(int argc, char** argv) {
  // Any GTK, GLib or libhandy critical fails the run at once, wherever it comes from.
  g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
