// The GTK 3 + WebKitGTK 4.1 backend of the window shell. make_default_backend() (backend.hpp of
// the shell) returns it; native windows (measures, tab groups) go through the backend-neutral
// interface like every other window operation.
#pragma once

#include <tolvane/shell/backend.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::shell::gtk {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace tolvane::shell::gtk
