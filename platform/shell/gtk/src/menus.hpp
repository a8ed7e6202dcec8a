// The shell's menus on GTK. Windows draw the page under a transparent title bar, so a menu bar
// across the top would break that look: the application menu opens from a menu button in each
// window's title bar (and with F10), its submenus cascading, and the accelerators of its items
// work in every window through one shared GtkAccelGroup. The tray icon is an
// AppIndicator/StatusNotifier item with the tray's menu.
#pragma once

#include <tolvane/shell/menu.hpp>

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::shell::gtk {

using MenuChoice = std::function<void(const MenuItem&)>;

struct GtkAccel {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};
// The GTK key and modifiers of an accelerator ("Cmd" is Ctrl); nothing when GTK cannot use it.
std::optional<GtkAccel> gtk_accel(const Accelerator& accelerator);
// Whether the item's accelerator is installed as a key binding. Editing items only show theirs:
// the web view handles those keys itself, and the page's own key handlers keep seeing them.
bool binds_key(const MenuItem& item);

// A GtkMenu of the items; choosing one calls `choose` with it. Floating reference.
GtkWidget* build_gtk_menu(const std::vector<MenuItem>& items, const MenuChoice& choose);

// The installed application menu: one accelerator group, a menu button per window.
class AppMenu {
 public:
  // Fails when an accelerator has no GTK form.
  static Result<std::unique_ptr<AppMenu>> make(const Menu& menu, MenuChoice choose);
  ~AppMenu();
  AppMenu(const AppMenu&) = delete;
  AppMenu& operator=(const AppMenu&) = delete;

  // Puts the menu button into the window's title bar and the accelerators on the window,
  // replacing an earlier menu's.
  void attach(GtkWindow* window, GtkWidget* title_bar);
  void detach(GtkWindow* window);
  GtkAccelGroup* accel_group() const { return accel_group_; }

 private:
  AppMenu() = default;
  Menu menu_;
  MenuChoice choose_;
  GtkAccelGroup* accel_group_ = nullptr;
  std::vector<GtkWindow*> windows_;  // weak: removed on destroy
};

// A tray icon. Without a StatusNotifier host (a bare X session, CI) the icon exists and shows
// nowhere; that is not an error.
class Tray {
 public:
  static Result<std::unique_ptr<Tray>> make(const TrayIcon& tray, MenuChoice choose);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  const std::string& id() const { return id_; }
  GtkMenu* menu() const { return menu_; }
  // The image file handed to the StatusNotifier host; removed with the tray. None when the
  // icon comes from the theme.
  const std::optional<std::filesystem::path>& icon_file() const { return icon_file_; }
  // Whether the icon is a StatusNotifier item on the session bus (there is a bus to show it on).
  bool shown_on_bus() const { return indicator_ != nullptr; }

 private:
  Tray() = default;
  std::string id_;
  GObject* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::optional<std::filesystem::path> icon_file_;
};

}  // namespace tolvane::shell::gtk
