#include "mac_dock.hpp"

namespace tolvane_app_lib::mac_dock {

// There is no dock to attach a menu to yet.
void install(std::function<void(std::string)>) {}

}  // namespace tolvane_app_lib::mac_dock
