#include "mac_window.hpp"

namespace tolvane_app_lib::mac_window {

// Windows stay separate and no inset is published yet.
void add_as_tab(const shell::Window&, const shell::Window&) {}
void page_loaded(const shell::Window&) {}
void window_destroyed(const shell::App&, std::string_view) {}
void start_ticker(const shell::App&) {}

}  // namespace tolvane_app_lib::mac_window
