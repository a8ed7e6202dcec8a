// Menus and the tray icon of the window shell: custom items with ids and accelerators, the
// shell's predefined items (which perform their standard action), submenus, the application menu,
// and a tray icon with its own menu. Plain records built by functions that report the first
// error; installing them goes through the backend on the main thread.
//
// Accelerators are written "Cmd+N", "Cmd+Shift+Z", "Cmd+,", "F11". "Cmd" (also "Command",
// "CmdOrCtrl", "CommandOrControl") is the platform's primary modifier: Ctrl on Linux.
#pragma once

#include <tolvane/shell/setup.hpp>
#include <tolvane/shell/shell.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::shell {

struct Accelerator {
  bool primary = false;  // "Cmd": Ctrl on Linux
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  // A single character (letters upper case) or a key name: "F1".."F24", "Space", "Enter", "Tab",
  // "Backspace", "Delete", "Escape", "Home", "End", "PageUp", "PageDown", "Up", "Down", "Left",
  // "Right", "Plus".
  std::string key;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Fails on an empty text, an unknown modifier or key, a repeated modifier, or no key at all.
Result<Accelerator> parse_accelerator(std::string_view text);
// The canonical text: modifiers in the order Cmd, Ctrl, Alt, Shift, Super, then the key.
std::string to_string(const Accelerator& accelerator);

enum class PredefinedKind {
  About,
  Separator,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
};

// The About item's panel.
struct AboutMetadata {
  std::string name;
  std::string version;
  std::string copyright;
  std::string website;
  std::string website_label;
  friend bool operator==(const AboutMetadata&, const AboutMetadata&) = default;
};

// Roles a submenu of the application menu can take on the platform.
enum class SubmenuRole { None, Windows, Help };

enum class MenuItemKind { Custom, Predefined, Submenu };

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Custom;
  std::string id;  // Custom only
  std::string label;
  bool enabled = true;
  std::optional<Accelerator> accelerator;  // Custom: as given; Predefined: the standard one
  PredefinedKind predefined = PredefinedKind::Separator;  // Predefined only
  std::optional<AboutMetadata> about;                     // About only
  std::vector<MenuItem> items;                            // Submenu only
  SubmenuRole role = SubmenuRole::None;                   // Submenu only
};

struct Menu {
  std::vector<MenuItem> items;
};

// A custom item: choosing it raises MenuEvent{id}. Fails on an empty id or an accelerator that
// does not parse.
Result<MenuItem> custom_item(std::string id, std::string label, bool enabled = true,
                             std::optional<std::string_view> accelerator = std::nullopt);
// A predefined item with its standard label unless one is given, and its standard accelerator.
MenuItem predefined_item(PredefinedKind kind, std::optional<std::string> label = std::nullopt);
MenuItem about_item(std::optional<std::string> label, AboutMetadata metadata);
MenuItem separator();
// Fails on an empty label.
Result<MenuItem> submenu(std::string label, bool enabled, std::vector<MenuItem> items);
// The standard label (English) and accelerator of a predefined item.
std::string standard_label(PredefinedKind kind);
std::optional<Accelerator> standard_accelerator(PredefinedKind kind);

// Collects items and keeps the first error: later additions after an error are ignored.
class MenuBuilder {
 public:
  MenuBuilder& item(Result<MenuItem> item);
  Result<Menu> build() const;
  Result<std::vector<MenuItem>> items() const;

 private:
  std::vector<MenuItem> items_;
  std::optional<Error> error_;
};

// Gives the top-level submenu labelled `label` the role (a role held by another submenu moves).
// Fails when the menu has no such submenu.
Result<void> set_submenu_role(Menu& menu, std::string_view label, SubmenuRole role);

// Finds an item by its label path from the top ("Ablage", "Neuer Tab"); nullptr when absent.
const MenuItem* find_item(const Menu& menu, std::span<const std::string_view> path);
const MenuItem* find_item_by_id(const Menu& menu, std::string_view id);

// Replaces the application menu (main thread through the backend). Fails once the application
// has ended or when the backend cannot show menus.
Result<void> set_app_menu(const App& app, Menu menu);

// ---------------------------------------------------------------- tray

// Decodes a PNG file (any colour type and depth) to 8-bit straight-alpha RGBA.
Result<Icon> decode_png(std::span<const std::uint8_t> bytes);

struct TrayIcon {
  std::string id;
  Menu menu;
  std::optional<std::string> tooltip;
  std::optional<Icon> icon;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
};

// What stays of a tray icon for its creator; dropping it leaves the icon in place until the
// process ends.
struct TrayHandle {
  std::string id;
};

// Installs the tray icon. Fails on an empty id, an id in use, or when the backend fails.
Result<TrayHandle> create_tray(const App& app, TrayIcon tray);

}  // namespace tolvane::shell
