#include "lib.hpp"

namespace tolvane_push {

tolvane::shell::Plugin init() { return tolvane::shell::PluginBuilder("tolvane-push").build(); }

}  // namespace tolvane_push
