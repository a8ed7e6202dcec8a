// The dock menu.
#pragma once

#include <functional>
#include <string>

namespace tolvane_app_lib::mac_dock {

// Installs the dock menu whose items call `on_action` with their menu id (main thread, once).
void install(std::function<void(std::string)> on_action);

}  // namespace tolvane_app_lib::mac_dock
