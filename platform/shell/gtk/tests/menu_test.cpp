// The application menu and the tray on the GTK backend (under Xvfb): the menu button in every
// window's title bar, the accelerators through the window's own key handling, and a tray icon
// that does not fail without a StatusNotifier host.
#include "menus.hpp"

#include <tolvane/shell/gtk/backend.hpp>
#include <tolvane/shell/menu.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace tolvane::shell;

namespace {

// Scans every toplevel window and keeps the last one whose title matches, so with duplicate titles
// the later entry in GTK's list wins; nullptr when none matches. Only the list is freed, because
// the windows in it belong to GTK.
GtkWindow* toplevel_with_title(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && std::string(t) == title) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// A key press as the window gets it from the display: accelerators first, then the focus widget.
bool press(GtkWindow* window, guint keyval, GdkModifierType mods) {
  // The hardware keycode and group are taken from the first keymap entry for the keyval. A keyval
  // the display's keymap cannot produce returns false before any event is built, so false means
  // either no key for it or nothing handled the press.
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) || n == 0) return false;
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // The event holds its own reference on the GdkWindow, which gdk_event_free below drops again.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = static_cast<guint>(mods);
  event->key.keyval = keyval;
  event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  event->key.group = static_cast<guint8>(keys[0].group);
  // The seat's keyboard is set as the event's device, so the event looks like one that came from
  // the display.
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  g_free(keys);
  // gtk_widget_event returns true once a handler, such as an accelerator, stops the event; that is
  // what the tests assert.
  const bool handled = gtk_widget_event(GTK_WIDGET(window), event);
  gdk_event_free(event);
  return handled;
}

// Gives one entry per child in menu order, with "-" for a separator, so a whole menu's layout can
// be compared as one vector.
std::vector<std::string> labels_of(GtkMenuShell* shell) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l != nullptr; l = l->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(l->data)) {
      out.emplace_back("-");
    } else {
      out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
    }
  }
  g_list_free(children);
  return out;
}

// Depth-first search that stops at the first menu button it finds. A widget that is neither a menu
// button nor a container ends that branch with nullptr.
GtkMenuButton* menu_button_in(GtkWidget* widget) {
  if (GTK_IS_MENU_BUTTON(widget)) return GTK_MENU_BUTTON(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkMenuButton* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = menu_button_in(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// Three top-level submenus, with accelerators written in "Cmd" form. Each .value() throws if the
// builder refused an item, which fails the test before any window exists.
Menu test_menu() {
  MenuBuilder file;
  file.item(custom_item("new_chat", "Neuer Chat", true, "Cmd+N"))
      .item(custom_item("new_tab", "Neuer Tab", true, "Cmd+T"))
      .item(separator())
      .item(predefined_item(PredefinedKind::CloseWindow, "Fenster schließen"));
  MenuBuilder edit;
  edit.item(predefined_item(PredefinedKind::Copy, "Kopieren"))
      .item(predefined_item(PredefinedKind::Fullscreen, "Vollbildmodus"));
  MenuBuilder top;
  top.item(submenu("Tolvane", true, {custom_item("settings", "Einstellungen …", true, "Cmd+,").value()}))
      .item(submenu("Ablage", true, file.items().value()))
      .item(submenu("Bearbeiten", true, edit.items().value()));
  return top.build().value();
}

// Runs inside the application's setup. ASSERT cannot return a Result<void>, so the checks use
// EXPECT and return early.
TEST(GtkMenus, MenuButtonAndAcceleratorsInEveryWindow) {
  std::vector<std::string> events;
  std::vector<std::string> top_labels, file_labels;
  // Starts true, so an early return before the Ctrl+C check still fails the final EXPECT_FALSE.
  bool ctrl_c_taken = true;
  Builder builder;
  builder.setup([&](App& app) -> Result<void> {
    app.on_menu_event([&](App&, const MenuEvent& e) { events.push_back(e.id); });
    if (auto set = set_app_menu(app, test_menu()); !set) return set;
    MenuBuilder items;
    items.item(custom_item("quit", "Tolvane beenden"));
    // A 16×16 RGBA image needs 16 * 16 * 4 = 1024 bytes, here all 0x80.
    std::vector<std::uint8_t> pixels(16 * 16 * 4, 0x80);
    auto tray = create_tray(app, TrayIcon{.id = "gtk-test", .menu = items.build().value(), .tooltip = "Tolvane",
                                          .icon = Icon{16, 16, pixels}, .icon_as_template = true,
                                          .menu_on_left_click = true});
    if (!tray) return std::unexpected(tray.error());
    auto window = WindowBuilder(app, "main", tolvane::url::parse("about:blank").value()).title("Menütest").build();
    if (!window) return std::unexpected(window.error());

    GtkWindow* gtk_window = toplevel_with_title("Menütest");
    EXPECT_NE(gtk_window, nullptr);
    if (gtk_window == nullptr) return {};
    GtkMenuButton* button = menu_button_in(GTK_WIDGET(gtk_window));
    EXPECT_NE(button, nullptr);
    if (button != nullptr) {
      GtkMenuShell* popup = GTK_MENU_SHELL(gtk_menu_button_get_popup(button));
      top_labels = labels_of(popup);
      GList* children = gtk_container_get_children(GTK_CONTAINER(popup));
      // Child 1 of the popup is "Ablage", whose submenu holds the file items compared below.
      file_labels = labels_of(GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(children, 1)))));
      g_list_free(children);
    }
    // Pressed in this order, the three accelerators must yield the menu events "new_tab",
    // "new_chat", "settings", matching the expected vector exactly.
    EXPECT_TRUE(press(gtk_window, GDK_KEY_t, GDK_CONTROL_MASK));
    EXPECT_TRUE(press(gtk_window, GDK_KEY_n, GDK_CONTROL_MASK));
    EXPECT_TRUE(press(gtk_window, GDK_KEY_comma, GDK_CONTROL_MASK));
    // Editing keys stay with the web view.
    ctrl_c_taken = gtk_accel_groups_activate(G_OBJECT(gtk_window), GDK_KEY_c, GDK_CONTROL_MASK);
    // Ends the loop so run_until_exit returns 0 once setup is done.
    app.exit(0);
    return {};
  });
  ShellSetup setup;
  setup.settings.identifier = "example.shell.gtk-menu-test";
  auto built = builder.build(std::move(setup), gtk::make_gtk_backend());
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(built->run_until_exit({}), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"new_tab", "new_chat", "settings"}));
  EXPECT_EQ(top_labels, (std::vector<std::string>{"Tolvane", "Ablage", "Bearbeiten"}));
  EXPECT_EQ(file_labels, (std::vector<std::string>{"Neuer Chat", "Neuer Tab", "-", "Fenster schließen"}));
  EXPECT_FALSE(ctrl_c_taken);
}

// A process id that no running process has: a child that has ended and been reaped.
pid_t ended_pid() {
  // The child exits at once and is reaped, so at that moment its id belongs to no running process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Sorted, so the listing can be compared with expected lists regardless of directory order.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TrayIcon test_tray() {
  MenuBuilder items;
  items.item(custom_item("quit", "Tolvane beenden"));
  return TrayIcon{.id = "tolvane", .menu = items.build().value(), .tooltip = "Tolvane",
                  .icon = Icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x80)}, .icon_as_template = true,
                  .menu_on_left_click = true};
}

// The tray image is a private file of this process in the user's runtime folder: leftovers of
// earlier runs go when the next tray is made, and its own file goes when the loop ends.
TEST(GtkTray, ImageFileIsRemovedAtExitAndLeftoversAtTheNextStart) {
  // mkdtemp fills in the XXXXXX in place and makes a folder only this user can open. The stale
  // file follows the tray file pattern with a dead process id. The kept names must survive
  // cleanup: one outside the pattern, one with pid 1 (a running process), and one whose pid part
  // is not a number.
  char templ[] = "/tmp/tolvane-tray-test-XXXXXX";
  const std::filesystem::path runtime = mkdtemp(templ);
  const std::string stale = "tolvane-tray-" + std::to_string(ended_pid()) + "-tolvane.png";
  const std::vector<std::string> kept = {"notes.png", "tolvane-tray-1-tolvane.png", "tolvane-tray-x-tolvane.png"};
  for (const auto& name : kept) std::ofstream(runtime / name) << "x";
  std::ofstream(runtime / stale) << "x";
  // Must be set before the backend makes the tray, which reads the runtime folder from this
  // variable.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  // This process's own image name for the tray id "tolvane".
  const std::string own = "tolvane-tray-" + std::to_string(getpid()) + "-tolvane.png";
  std::vector<std::string> while_running;
  std::filesystem::perms mode{};
  auto backend = gtk::make_gtk_backend();
  const int code = backend->run([&] {
    EXPECT_TRUE(backend->create_tray(test_tray()).has_value());
    while_running = names_in(runtime);
    // Read while the loop still runs; afterwards the file is gone. The expected mode is read and
    // write for the owner only.
    mode = std::filesystem::status(runtime / own).permissions();
    backend->quit(0);
  });
  EXPECT_EQ(code, 0);
  std::vector<std::string> expected = kept;
  expected.push_back(own);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(while_running, expected);
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // After the loop ends, both the stale file and this process's file are gone, and only the kept
  // names remain.
  EXPECT_EQ(names_in(runtime), kept);
  std::filesystem::remove_all(runtime);
}

// No runtime folder, or one that is not this user's private folder: the tray is made all the
// same, with the theme's icon, and nothing is written outside a private folder.
TEST(GtkTray, RuntimeFolderNeverDecidesWhetherTheTrayIsMade) {
  // Tray::make is called without a backend here, so GTK is initialised by the test itself.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  char templ[] = "/tmp/tolvane-tray-test-XXXXXX";
  const std::filesystem::path shared = mkdtemp(templ);
  // perms::all makes the folder open to everyone, so it is not a private runtime folder.
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  // The four cases are: unset, absolute but missing, relative, and shared.
  const std::optional<std::string> cases[] = {std::nullopt, "/nonexistent/runtime", "relative/runtime",
                                              shared.string()};
  for (const auto& runtime : cases) {
    SCOPED_TRACE(runtime.value_or("(unset)"));
    if (runtime) {
      setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    auto tray = gtk::Tray::make(test_tray(), {});
    ASSERT_TRUE(tray.has_value()) << tray.error().message;
    // No image file means the tray uses the theme's icon.
    EXPECT_FALSE((*tray)->icon_file().has_value());
  }
  // The shared folder must still be empty after all the attempts.
  EXPECT_TRUE(names_in(shared).empty());
  std::filesystem::remove_all(shared);
}

// With a session bus, the tray is a StatusNotifier item: the indicator library, loaded only now,
// makes it (here on a private bus of the test's own, with no StatusNotifier host on it).
TEST(GtkTray, WithASessionBusTheTrayIsAnIndicatorItem) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // With --print-address=1 the daemon writes its bus address to stdout, ending with a newline,
  // which the loop below reads byte by byte.
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
  GPid daemon = 0;
  gint out = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                       nullptr, &daemon, nullptr, &out, nullptr, &error))
      << (error != nullptr ? error->message : "");
  std::string address;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') address += c;
  ::close(out);
  ASSERT_FALSE(address.empty());
  // Points the trays made below at this private bus rather than the user's session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  {
    auto tray = gtk::Tray::make(test_tray(), {});
    ASSERT_TRUE(tray.has_value()) << tray.error().message;
    EXPECT_TRUE((*tray)->shown_on_bus());
    // A second tray with the same id must also be registered on the bus.
    auto again = gtk::Tray::make(test_tray(), {});
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE((*again)->shown_on_bus());
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  // The daemon was sent SIGTERM and reaped just above; this releases its GPid.
  g_spawn_close_pid(daemon);
}

// "Cmd" maps to the Control mask and "Alt" to MOD1. Letters become lowercase keyvals even with
// Shift, so "Cmd+Shift+Z" gives z with Control and Shift. A bare "F11" has no modifiers.
TEST(GtkMenus, AcceleratorsMapToGtk) {
  struct Case {
    const char* text;
    guint key;
    GdkModifierType mods;
  };
  const Case cases[] = {
      {"Cmd+,", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"Cmd+N", GDK_KEY_n, GDK_CONTROL_MASK},
      {"Cmd+Shift+Z", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
      {"F11", GDK_KEY_F11, GdkModifierType(0)},
      {"Alt+Left", GDK_KEY_Left, GDK_MOD1_MASK},
  };
  for (const auto& c : cases) {
    const auto accel = gtk::gtk_accel(parse_accelerator(c.text).value());
    ASSERT_TRUE(accel.has_value()) << c.text;
    EXPECT_EQ(accel->key, c.key) << c.text;
    EXPECT_EQ(accel->mods, c.mods) << c.text;
  }
}

}  // namespace
