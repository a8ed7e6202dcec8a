/*
 * Builds the "tolvane-files" plugin with an empty setup and no command handler.
 */
#include "lib.hpp"

namespace tolvane_files {

namespace shell = tolvane::shell;

shell::Plugin init() {
  return shell::PluginBuilder("tolvane-files")
      .setup([](shell::App&, const shell::Json&) -> shell::Result<void> { return {}; })
      .build();
}

}  // namespace tolvane_files
