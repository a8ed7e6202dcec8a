// The keyboard plugin "tolvane-keyboard": one command, "set_accessory_bar_visible", which has no
// effect on the desktop; it checks its argument and answers at once.
#pragma once

#include <tolvane/shell/shell.hpp>

namespace tolvane_keyboard {

// The command handler: runs "set_accessory_bar_visible" within the call; other names are not handled.
bool on_command(const tolvane::shell::Invoke& invoke);

tolvane::shell::Plugin init();

}  // namespace tolvane_keyboard
