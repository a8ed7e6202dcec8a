// The dock menu: three items in the application's dock-icon menu, added through AppKit with a
// run-time class of its own (TolvaneDockTarget) whose one method hands the chosen item's menu id
// to the dock action callback.
#pragma once

#include <tolvane/macos/appkit.hpp>
#include <tolvane/macos/objc.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane_app_lib::mac_dock {

namespace objc = tolvane::macos;

struct DockItem {
  long tag;
  std::string_view label;
  std::string_view id;
};

// The dock menu's rows; a row's position is its item's tag.
inline constexpr std::array<DockItem, 3> DOCK_ITEMS = {{
    {0, "Neuer Chat", "new_chat"},
    {1, "Support-Ticket er\u00f6ffnen \u2026", "new_ticket"},
    {2, "Tolvane-Hilfe", "help"},
}};

inline constexpr const char* TARGET_CLASS = "TolvaneDockTarget";
inline constexpr const char* ACTION_SELECTOR = "tolvaneDockAction:";
inline constexpr const char* DOCK_MENU_SELECTOR = "applicationDockMenu:";

using DockCallback = std::function<void(std::string)>;

// Set-once cells, written by the first install and only read afterwards.
inline std::atomic<const DockCallback*> ON_ACTION{nullptr};
inline std::atomic<objc::NSMenu*> MENU{nullptr};

// Installs the dock menu whose items call `on_action` with their menu id. Main thread only;
// only the first call in a process has an effect.
void install(DockCallback on_action);

// tolvaneDockAction: of TolvaneDockTarget: the sender's tag picks the row of DOCK_ITEMS.
void dock_action(objc::id self, objc::SEL cmd, objc::id sender);
// applicationDockMenu: added to the application delegate's class: the menu of MENU, or nil.
objc::id dock_menu(objc::id self, objc::SEL cmd, objc::id app);

}  // namespace tolvane_app_lib::mac_dock
