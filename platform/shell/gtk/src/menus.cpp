#include "menus.hpp"

#include "tab_group.hpp"

#include <handy.h>
#include <libayatana-appindicator/app-indicator.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace tolvane::shell::gtk {
namespace {

constexpr const char* BUTTON_KEY = "tolvane-menu-button";

struct NamedKey {
  std::string_view name;
  guint key;
};
constexpr std::array<NamedKey, 16> NAMED_KEYS = {{
    {"Space", GDK_KEY_space},      {"Enter", GDK_KEY_Return},      {"Tab", GDK_KEY_Tab},
    {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete},  {"Escape", GDK_KEY_Escape},
    {"Home", GDK_KEY_Home},        {"End", GDK_KEY_End},           {"PageUp", GDK_KEY_Page_Up},
    {"PageDown", GDK_KEY_Page_Down}, {"Up", GDK_KEY_Up},           {"Down", GDK_KEY_Down},
    {"Left", GDK_KEY_Left},        {"Right", GDK_KEY_Right},       {"Plus", GDK_KEY_plus},
    {"Insert", GDK_KEY_Insert},
}};

// Each GTK item carries its record; the record goes with the widget.
struct Choice {
  MenuItem item;
  MenuChoice choose;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  if (choice->choose) choice->choose(choice->item);
}

void free_choice(gpointer data, GClosure*) { delete static_cast<Choice*>(data); }

void connect_choice(GtkWidget* widget, const MenuItem& item, const MenuChoice& choose) {
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Choice{item, choose}, free_choice,
                        GConnectFlags(0));
}

gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  if (choice->choose) choice->choose(choice->item);
  return TRUE;
}

// F10 opens the menu of the window that has the keyboard.
gboolean on_menu_key(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer) {
  auto* button = static_cast<GtkWidget*>(g_object_get_data(acceleratable, BUTTON_KEY));
  if (button == nullptr || !gtk_widget_get_visible(button)) return FALSE;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), TRUE);
  return TRUE;
}

void add_bindings(GtkAccelGroup* group, const std::vector<MenuItem>& items, const MenuChoice& choose) {
  for (const auto& item : items) {
    if (item.kind == MenuItemKind::Submenu) {
      add_bindings(group, item.items, choose);
      continue;
    }
    if (!item.enabled || !item.accelerator || !binds_key(item)) continue;
    const auto accel = gtk_accel(*item.accelerator);
    if (!accel) continue;
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_accel), new Choice{item, choose}, free_choice);
    gtk_accel_group_connect(group, accel->key, accel->mods, GTK_ACCEL_VISIBLE, closure);
  }
}

std::optional<Error> check_accelerators(const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.kind == MenuItemKind::Submenu) {
      if (auto error = check_accelerators(item.items)) return error;
    } else if (item.accelerator && !gtk_accel(*item.accelerator)) {
      return Error{"the accelerator " + to_string(*item.accelerator) + " of \"" + item.label + "\" has no GTK form"};
    }
  }
  return std::nullopt;
}

// AppIndicator and what it brings (dbusmenu, ido, the indicator library) are loaded when a tray
// first goes on a session bus, not with every start of the program; the library watches for a
// host that appears later itself.
struct IndicatorApi {
  decltype(&app_indicator_new) make;
  decltype(&app_indicator_set_title) set_title;
  decltype(&app_indicator_set_menu) set_menu;
  decltype(&app_indicator_set_status) set_status;
};

Result<const IndicatorApi*> indicator_api() {
  static const Result<const IndicatorApi*> api = []() -> Result<const IndicatorApi*> {
    void* library = ::dlopen(INDICATOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return fail(std::string("the tray library is missing: ") + ::dlerror());
    static IndicatorApi loaded{
        reinterpret_cast<decltype(&app_indicator_new)>(::dlsym(library, "app_indicator_new")),
        reinterpret_cast<decltype(&app_indicator_set_title)>(::dlsym(library, "app_indicator_set_title")),
        reinterpret_cast<decltype(&app_indicator_set_menu)>(::dlsym(library, "app_indicator_set_menu")),
        reinterpret_cast<decltype(&app_indicator_set_status)>(::dlsym(library, "app_indicator_set_status"))};
    if (!loaded.make || !loaded.set_title || !loaded.set_menu || !loaded.set_status) {
      return fail(std::string("the tray library ") + INDICATOR_LIBRARY + " lacks the AppIndicator functions");
    }
    return &loaded;
  }();
  return api;
}

// AppIndicator talks to the StatusNotifier host over the session bus. Without one configured,
// GLib would try to start a bus of its own; the icon then simply shows nowhere.
bool session_bus_configured() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const auto socket = std::filesystem::path(g_get_user_runtime_dir()) / "bus";
  std::error_code ignored;
  return std::filesystem::is_socket(socket, ignored);
}

constexpr std::string_view TRAY_FILE_PREFIX = "tolvane-tray-";
constexpr std::string_view TRAY_FILE_SUFFIX = ".png";
constexpr const char* FALLBACK_TRAY_ICON = "application-x-executable";

// The process that wrote a tray image of ours, from its name "tolvane-tray-<pid>-<id>.png".
std::optional<pid_t> tray_file_owner(std::string_view name) {
  if (!name.starts_with(TRAY_FILE_PREFIX) || !name.ends_with(TRAY_FILE_SUFFIX)) return std::nullopt;
  name.remove_prefix(TRAY_FILE_PREFIX.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
  return pid;
}

// Images left by runs that ended without removing theirs (a crash, a kill).
void remove_stale_tray_files(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = tray_file_owner(it->path().filename().string());
    if (!owner || *owner == getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == std::filesystem::file_type::regular) std::filesystem::remove(it->path(), ignored);
  }
}

// The folder for the tray image: the user's runtime folder when it is a private folder of this
// user; none otherwise, and the icon then comes from the theme.
std::optional<std::filesystem::path> tray_file_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path(runtime);
}

// Writes the image as a PNG file readable by this user only, never through a planted link.
bool write_private_file(const std::filesystem::path& file, const gchar* data, gsize size) {
  ::unlink(file.c_str());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  gsize done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<gsize>(n);
  }
  const bool ok = ::close(fd) == 0 && done == size;
  if (!ok) ::unlink(file.c_str());
  return ok;
}

// AppIndicator takes an icon by theme name or by file, so the image goes to a file of ours,
// named after this process so that the next start can tell a leftover. Nothing here decides
// whether the tray (or the application) starts: without the file the theme's icon stands in.
std::optional<std::filesystem::path> write_tray_file(GdkPixbuf* pixbuf, const std::string& id) {
  const auto dir = tray_file_dir();
  if (!dir) return std::nullopt;
  remove_stale_tray_files(*dir);
  std::string safe_id = id;
  std::replace_if(safe_id.begin(), safe_id.end(), [](char c) { return !g_ascii_isalnum(c) && c != '-' && c != '_'; }, '_');
  const auto file = *dir / (std::string(TRAY_FILE_PREFIX) + std::to_string(getpid()) + "-" + safe_id +
                            std::string(TRAY_FILE_SUFFIX));
  g_autofree gchar* png = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr)) return std::nullopt;
  if (!write_private_file(file, png, size)) return std::nullopt;
  return file;
}

void forget_window(gpointer data, GObject* gone) {
  auto* windows = static_cast<std::vector<GtkWindow*>*>(data);
  std::erase(*windows, reinterpret_cast<GtkWindow*>(gone));
}

}  // namespace

std::optional<GtkAccel> gtk_accel(const Accelerator& a) {
  GtkAccel out;
  if (a.key.size() == 1) {
    const auto c = static_cast<unsigned char>(a.key[0]);
    out.key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(static_cast<gchar>(c))));
  } else if (a.key.size() >= 2 && a.key[0] == 'F' && g_ascii_isdigit(a.key[1])) {
    const auto n = std::stoi(a.key.substr(1));
    if (n < 1 || n > 24) return std::nullopt;
    out.key = GDK_KEY_F1 + static_cast<guint>(n - 1);
  } else {
    auto found = std::find_if(NAMED_KEYS.begin(), NAMED_KEYS.end(), [&](const NamedKey& k) { return k.name == a.key; });
    if (found == NAMED_KEYS.end()) return std::nullopt;
    out.key = found->key;
  }
  guint mods = 0;
  if (a.primary || a.ctrl) mods |= GDK_CONTROL_MASK;
  if (a.shift) mods |= GDK_SHIFT_MASK;
  if (a.alt) mods |= GDK_MOD1_MASK;
  if (a.super) mods |= GDK_SUPER_MASK;
  out.mods = GdkModifierType(mods);
  if (out.key == 0 || !gtk_accelerator_valid(out.key, out.mods)) return std::nullopt;
  return out;
}

bool binds_key(const MenuItem& item) {
  if (item.kind == MenuItemKind::Custom) return true;
  switch (item.predefined) {
    case PredefinedKind::Quit:
    case PredefinedKind::CloseWindow:
    case PredefinedKind::Fullscreen:
      return true;
    default:
      return false;
  }
}

GtkWidget* build_gtk_menu(const std::vector<MenuItem>& items, const MenuChoice& choose) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    if (item.kind == MenuItemKind::Predefined && item.predefined == PredefinedKind::Separator) {
      widget = gtk_separator_menu_item_new();
    } else if (item.kind == MenuItemKind::Predefined && item.predefined == PredefinedKind::Services) {
      // No services menu on Linux: the item shows, and does nothing.
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, FALSE);
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      if (item.kind == MenuItemKind::Submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_gtk_menu(item.items, choose));
      } else {
        connect_choice(widget, item, choose);
        if (item.accelerator) {
          if (const auto accel = gtk_accel(*item.accelerator)) {
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
            if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accel->key, accel->mods);
          }
        }
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// ---------------------------------------------------------------- the application menu

Result<std::unique_ptr<AppMenu>> AppMenu::make(const Menu& menu, MenuChoice choose) {
  if (auto error = check_accelerators(menu.items)) return std::unexpected(*error);
  std::unique_ptr<AppMenu> made(new AppMenu());
  made->menu_ = menu;
  made->choose_ = std::move(choose);
  made->accel_group_ = gtk_accel_group_new();
  add_bindings(made->accel_group_, made->menu_.items, made->choose_);
  gtk_accel_group_connect(made->accel_group_, GDK_KEY_F10, GdkModifierType(0), GTK_ACCEL_VISIBLE,
                          g_cclosure_new(G_CALLBACK(on_menu_key), nullptr, nullptr));
  return made;
}

AppMenu::~AppMenu() {
  for (GtkWindow* window : std::vector<GtkWindow*>(windows_)) detach(window);
  g_object_unref(accel_group_);
}

void AppMenu::attach(GtkWindow* window, GtkWidget* title_bar) {
  if (window == nullptr || std::find(windows_.begin(), windows_.end(), window) != windows_.end()) return;
  gtk_window_add_accel_group(window, accel_group_);
  windows_.push_back(window);
  g_object_weak_ref(G_OBJECT(window), forget_window, &windows_);

  if (title_bar == nullptr || !HDY_IS_HEADER_BAR(title_bar)) return;
  GtkWidget* button = gtk_menu_button_new();
  // Its image comes from the icon theme, like the window buttons: as late as they do (and not the
  // button's own arrow before it, from the same theme).
  if (GtkWidget* arrow = gtk_bin_get_child(GTK_BIN(button))) gtk_container_remove(GTK_CONTAINER(button), arrow);
  when_quiet(button, [](GtkWidget* b) {
    gtk_button_set_image(GTK_BUTTON(b), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  });
  gtk_widget_set_can_focus(button, FALSE);
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), build_gtk_menu(menu_.items, choose_));
  hdy_header_bar_pack_end(HDY_HEADER_BAR(title_bar), button);
  gtk_widget_show(button);
  g_object_set_data(G_OBJECT(window), BUTTON_KEY, button);
}

void AppMenu::detach(GtkWindow* window) {
  auto found = std::find(windows_.begin(), windows_.end(), window);
  if (found == windows_.end()) return;
  windows_.erase(found);
  g_object_weak_unref(G_OBJECT(window), forget_window, &windows_);
  gtk_window_remove_accel_group(window, accel_group_);
  if (auto* button = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), BUTTON_KEY))) {
    g_object_set_data(G_OBJECT(window), BUTTON_KEY, nullptr);
    gtk_widget_destroy(button);
  }
}

// ---------------------------------------------------------------- the tray

Result<std::unique_ptr<Tray>> Tray::make(const TrayIcon& tray, MenuChoice choose) {
  std::unique_ptr<Tray> made(new Tray());
  made->id_ = tray.id;
  const auto stride = tray.icon ? static_cast<std::size_t>(tray.icon->width) * 4 : 0;
  if (tray.icon &&
      (tray.icon->width == 0 || tray.icon->height == 0 || tray.icon->rgba.size() != stride * tray.icon->height)) {
    return fail("the tray icon's image has the wrong size");
  }
  // Without a session bus the icon shows nowhere: neither its image nor its menu is made.
  if (!session_bus_configured()) return made;
  std::string icon = FALLBACK_TRAY_ICON;
  if (tray.icon) {
    const Icon& image = *tray.icon;
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                 static_cast<int>(image.height), static_cast<int>(stride), nullptr, nullptr);
    made->icon_file_ = write_tray_file(pixbuf, tray.id);
    if (made->icon_file_) icon = made->icon_file_->string();
  }
  made->menu_ = GTK_MENU(g_object_ref_sink(build_gtk_menu(tray.menu.items, std::move(choose))));
  auto api = indicator_api();
  if (!api) return fail("the tray icon cannot be created: " + api.error().message);
  AppIndicator* indicator =
      (*api)->make(tray.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return fail("the tray icon cannot be created");
  made->indicator_ = G_OBJECT(indicator);
  // No tooltip of its own in AppIndicator: hosts show the title there.
  if (tray.tooltip) (*api)->set_title(indicator, tray.tooltip->c_str());
  (*api)->set_menu(indicator, made->menu_);
  (*api)->set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return made;
}

Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  if (icon_file_) {
    std::error_code ignored;
    std::filesystem::remove(*icon_file_, ignored);
  }
}

}  // namespace tolvane::shell::gtk
