// The messages between a window and its pages' web-process extension.
#pragma once

namespace tolvane::shell::gtk {

// Window to page: the top frame must not load this URL (a string).
inline constexpr const char* REFUSE_TOP_MESSAGE = "tolvane-refuse-top";
// Page to window: the top frame's request for this refused URL was cancelled (a string).
inline constexpr const char* TOP_REFUSED_MESSAGE = "tolvane-top-refused";

// Page to window: a command call of the top frame's document, (page URL, command key, arguments'
// JSON text) as "(sayay)": the key and the arguments as the page's bytes, with their length; the
// reply is the answer's envelope text (a string).
inline constexpr const char* BRIDGE_MESSAGE = "tolvane-bridge-call";

// What the top frame's refused request becomes in the web process: a URL of no scheme that loads,
// so that it fails before anything is sent, and the window knows the failure as its own.
inline constexpr const char* REFUSED_URI = "tolvane-refused:";

// The module's file, and its folder relative to the installation prefix (bin/ holds the program).
inline constexpr const char* WEB_EXTENSION_FILE = "libtolvane-web-extension.so";
inline constexpr const char* WEB_EXTENSION_SUBDIR = "lib/tolvane/web-extensions";

}  // namespace tolvane::shell::gtk
