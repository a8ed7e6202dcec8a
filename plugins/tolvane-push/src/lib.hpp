// The push plugin "tolvane-push". Registered by name; its commands and platform bridge are
// added with the push notification support.
#pragma once

#include <tolvane/shell/shell.hpp>

namespace tolvane_push {

tolvane::shell::Plugin init();

}  // namespace tolvane_push
