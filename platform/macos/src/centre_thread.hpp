// The platform's own callback thread: a GLib main context on a thread of its own, where the
// notification centre talks to the session bus and from where completion handlers and delegate
// calls go out. It lives as long as the process.
#pragma once

#include <functional>

namespace tolvane::macos::detail {

void post_to_centre_thread(std::function<void()> task);

}  // namespace tolvane::macos::detail
