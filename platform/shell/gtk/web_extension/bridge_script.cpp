/*
 * Builds the page's bridge script as text. with_limits fills the shell's numeric limits into a
 * JavaScript template of checks. bridge_page_script wraps those checks in a function expression.
 * That expression first captures the built-ins the checks call (stringify, Str, indexOf, code) and
 * only then splices in the checks, so the captured names are already in scope when invoke runs
 * prepare.
 */
#include "bridge_script.hpp"

#include <tolvane/shell/command_text.hpp>

#include <string_view>

namespace tolvane::shell::gtk {

namespace {

std::string with_limits(std::string script) {
  auto put = [&](std::string_view name, std::size_t value) {
    // Searching again from `at` is enough: the digits just written cannot hold a placeholder name.
    // Every occurrence is replaced, including those inside the refusal messages, so the page sees
    // the actual numbers.
    for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at)) {
      script.replace(at, name.size(), std::to_string(value));
    }
  };
  // None of the three names is a substring of another, so the order of these replacements does not
  // matter.
  put("MAX_KEY", MAX_COMMAND_KEY_BYTES);
  put("MAX_BYTES", MAX_COMMAND_ARGS_BYTES);
  put("MAX_DEPTH", MAX_COMMAND_ARGS_DEPTH);
  return script;
}

}  // namespace

std::string bridge_limit_checks() {
  // bytes() counts 1, 2 or 3 UTF-8 bytes per unit, and 4 for a surrogate pair (1+1 units, each
  // adding 1). If n*3 is within MAX_BYTES it returns n, which is below the true size but still
  // within the limit the caller compares against. nesting() stops scanning once the depth passes
  // MAX_DEPTH and skips brackets inside JSON strings.
  return with_limits(R"JS(  // The shell's own limits, checked here too so that the caller learns at once.
  function bytes(t) {
    var n = t.length;
    if (n * 3 <= MAX_BYTES) return n;
    for (var i = 0; i < t.length; i++) {
      var c = code.call(t, i);
      if (c >= 0x80) n += c >= 0x800 && (c < 0xd800 || c > 0xdfff) ? 2 : 1;
    }
    return n;
  }
  function nesting(t) {
    var depth = 0, deepest = 0, str = false;
    for (var i = 0; i < t.length && deepest <= MAX_DEPTH; i++) {
      var c = code.call(t, i);
      if (str) { if (c === 92) i++; else if (c === 34) str = false; }
      else if (c === 34) str = true;
      else if (c === 91 || c === 123) { if (++depth > deepest) deepest = depth; }
      else if ((c === 93 || c === 125) && depth > 0) depth--;
    }
    return deepest;
  }
  // A lone surrogate has no UTF-8 form: such a key is no text the shell could check.
  function wellFormed(t) {
    for (var i = 0; i < t.length; i++) {
      var c = code.call(t, i);
      if (c >= 0xdc00 && c <= 0xdfff) return false;
      if (c >= 0xd800 && c <= 0xdbff) {
        var d = code.call(t, ++i);
        if (!(d >= 0xdc00 && d <= 0xdfff)) return false;
      }
    }
    return true;
  }
  function refusal(cmd, text) {
    if (cmd.length === 0 || indexOf.call(cmd, '\0') !== -1) return 'invalid command key';
    if (bytes(cmd) > MAX_KEY) return 'command key longer than MAX_KEY bytes';
    if (!wellFormed(cmd)) return 'invalid command key';
    if (bytes(text) > MAX_BYTES) return 'command arguments larger than MAX_BYTES bytes';
    if (nesting(text) > MAX_DEPTH) return 'command arguments nested deeper than MAX_DEPTH levels';
    return null;
  }
  // A call as it goes out: its key and argument text, and its refusal (null when there is none).
  function prepare(cmd, args) {
    var text;
    cmd = Str(cmd);
    try { text = stringify(args === undefined ? {} : args); } catch (err) { return { error: Str(err) }; }
    if (typeof text !== 'string') text = '{}';
    var problem = refusal(cmd, text);
    return { error: problem, cmd: cmd, text: text };
  }
)JS");
}

std::string bridge_page_script() {
  // The built-ins are taken when this expression runs, before page script can replace them.
  std::string script = R"JS((function (post) {
  'use strict';
  var stringify = JSON.stringify, parse = JSON.parse, P = Promise, Str = String;
  var indexOf = Str.prototype.indexOf, code = Str.prototype.charCodeAt;
)JS" + bridge_limit_checks() + R"JS(  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      var call = prepare(cmd, args);
      if (call.error !== null) { reject(call.error); return; }
      post(call.cmd, call.text, function (reply) {
        var m; try { m = parse(reply); } catch (_) { m = null; }
        if (m && m.ok) resolve(m.value); else reject(m ? m.error : 'bad reply');
      });
    });
  }
  Object.defineProperty(window, '__tolvaneIpc', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
}))JS";
  return script;
}

}  // namespace tolvane::shell::gtk
