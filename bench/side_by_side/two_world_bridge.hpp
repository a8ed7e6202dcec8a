// The command bridge as the application carried it before its web-process extension did: a page
// world that raises a DOM event, and an isolated world that holds the script-message handler and
// adds the page's URL. Kept for the bare program's --bridge variants, which measure what that
// crossing costs; the application no longer uses it.
#pragma once

#include "bridge_script.hpp"

#include <string>
#include <string_view>

namespace tolvane::bench {

// The isolated world the handler and the isolated script live in, apart from the page's own
// scripts.
inline constexpr std::string_view BRIDGE_WORLD = "tolvane-bridge";
// The script-message handler's name; the isolated script looks it up by the same name in
// window.webkit.messageHandlers.
inline constexpr std::string_view BRIDGE_HANDLER = "tolvaneIpc";

// Takes JSON, Promise, the event methods and the string methods when it runs, and the bare program
// injects it at document start. A request leaves as "id\0command\0text". An answer comes back as
// "id\0reply", and it only settles a pending call when its id is nonempty and still waiting. A
// reply that does not parse rejects with 'bad reply'. The prepare function comes from the text
// bridge_limit_checks() returns, and invoke rejects with its error when that is not null.
inline std::string two_world_page_script() {
  return std::string(R"JS((function () {
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__tolvaneIpc')) return;
  var stringify = JSON.stringify, parse = JSON.parse, Ev = CustomEvent, P = Promise, Str = String;
  var dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
  var indexOf = Str.prototype.indexOf, slice = Str.prototype.slice, code = Str.prototype.charCodeAt;
  var waiting = Object.create(null), seq = 0;
  listen.call(window, '__tolvane_ipc_response', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var cut = indexOf.call(d, '\0'), id = slice.call(d, 0, cut), w = cut > 0 && waiting[id];
    if (!w) return;
    delete waiting[id];
    var m; try { m = parse(slice.call(d, cut + 1)); } catch (_) { m = null; }
    if (m && m.ok) w[0](m.value); else w[1](m ? m.error : 'bad reply');
  });
)JS" + tolvane::shell::gtk::bridge_limit_checks() + R"JS(  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      var call = prepare(cmd, args);
      if (call.error !== null) { reject(call.error); return; }
      var id = ++seq;
      waiting[id] = [resolve, reject];
      dispatch.call(window, new Ev('__tolvane_ipc_request', { detail: id + '\0' + call.cmd + '\0' + call.text }));
    });
  }
  Object.defineProperty(window, '__tolvaneIpc', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();
)JS");
}

// Splits the id off at the first \0, posts "page URL\0command\0text" to the handler, and hands the
// reply text back under the same id without touching it. A failed post is answered as a {ok:false}
// envelope.
inline std::string two_world_bridge_script() {
  return std::string(R"JS((function () {
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers[')JS") +
         std::string(BRIDGE_HANDLER) + R"JS('];
  if (!port) return;
  function settle(id, reply) {
    window.dispatchEvent(new CustomEvent('__tolvane_ipc_response', { detail: id + '\0' + reply }));
  }
  function refuse(id, error) { settle(id, JSON.stringify({ ok: false, error: error })); }
  window.addEventListener('__tolvane_ipc_request', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var cut = d.indexOf('\0');
    if (cut <= 0) return;
    var id = d.slice(0, cut);
    // A document that relaxed document.domain lets frames of sibling hosts script it and so
    // call through its bridge: it gets no commands.
    if (document.domain !== location.hostname) {
      refuse(id, 'command refused: the page has relaxed document.domain');
      return;
    }
    port.postMessage(location.href + '\0' + d.slice(cut + 1)).then(
      function (reply) { settle(id, reply); },
      function (err) { refuse(id, String(err && err.message || err)); });
  });
})();
)JS";
}

}  // namespace tolvane::bench
