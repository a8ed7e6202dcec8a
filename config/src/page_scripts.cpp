// The page scripts of the window shell's components, run in this order at the start of every
// document in the top-level frame of every web view.
//
// Contract with the window shell: before these scripts run, the shell defines in the top frame a
// frozen, non-writable global window.__tolvaneIpc whose invoke(cmd, args) sends the IPC
// command `cmd` (a command key such as "plugin:dialog|message") with the JSON object `args` and
// returns a Promise of the answer; an answer that is an error rejects the Promise with its text.
// The first script sets up the global bridge object window.__tolvane with core.invoke on top of
// it; each following script attaches its component's functions to that object and does nothing
// on a page where it does not exist. Whether a command runs is decided by the shell's access
// check, not here: the components' commands are not granted to web content, so these functions
// reject when a page calls them.

#include <tolvane/config.hpp>

namespace tolvane_config {
namespace {

constexpr std::string_view GLOBAL_BRIDGE = R"js((function () {
  var internals = window.__tolvaneIpc;
  if (!internals || window.__tolvane) return;
  var bridge = {
    core: Object.freeze({
      invoke: function (cmd, args) { return internals.invoke(String(cmd), args === undefined ? {} : args); }
    })
  };
  Object.defineProperty(window, "__tolvane", { value: bridge, enumerable: false, configurable: false, writable: false });
})();
)js";

constexpr std::string_view DEEP_LINK = R"js((function () {
  var bridge = window.__tolvane;
  if (!bridge) return;
  bridge.deepLink = Object.freeze({
    getCurrent: function () { return bridge.core.invoke("plugin:deep-link|get_current", {}); }
  });
})();
)js";

constexpr std::string_view DIALOG = R"js((function () {
  var bridge = window.__tolvane;
  if (!bridge) return;
  bridge.dialog = Object.freeze({
    message: function (message, options) {
      var o = options || {};
      return bridge.core.invoke("plugin:dialog|message", { message: String(message), title: o.title, kind: o.kind });
    }
  });
})();
)js";

constexpr std::string_view OPENER = R"js((function () {
  var bridge = window.__tolvane;
  if (!bridge) return;
  bridge.opener = Object.freeze({
    openUrl: function (url) { return bridge.core.invoke("plugin:opener|open_url", { url: String(url) }); }
  });
})();
)js";

constexpr std::string_view UPDATER = R"js((function () {
  var bridge = window.__tolvane;
  if (!bridge) return;
  bridge.updater = Object.freeze({
    check: function () { return bridge.core.invoke("plugin:updater|check", {}); },
    downloadAndInstall: function () { return bridge.core.invoke("plugin:updater|download_and_install", {}); }
  });
})();
)js";

}  // namespace

std::vector<std::string> page_scripts() {
  return {std::string(GLOBAL_BRIDGE), std::string(DEEP_LINK), std::string(DIALOG), std::string(OPENER),
          std::string(UPDATER)};
}

}  // namespace tolvane_config
