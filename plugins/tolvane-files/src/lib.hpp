// The files plugin "tolvane-files": registered for the web app's sake, with no commands on the
// desktop; the builder's default handler reports every call as not handled.
#pragma once

#include <tolvane/shell/shell.hpp>

namespace tolvane_files {

tolvane::shell::Plugin init();

}  // namespace tolvane_files
