#include "lib.hpp"

namespace tolvane_keyboard {

namespace shell = tolvane::shell;

bool on_command(const shell::Invoke& invoke) {
  if (invoke.command() != "set_accessory_bar_visible") return false;
  // There is no accessory bar on the desktop: only the argument is checked.
  if (auto visible = invoke.arg<bool>("visible"); !visible) {
    invoke.responder().reject(visible.error());
  } else {
    invoke.responder().resolve(nullptr);
  }
  return true;
}

shell::Plugin init() {
  return shell::PluginBuilder("tolvane-keyboard")
      .setup([](shell::App&, const shell::Json&) -> shell::Result<void> { return {}; })
      .on_command(on_command)
      .build();
}

}  // namespace tolvane_keyboard
