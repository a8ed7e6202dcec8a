#include "parts.hpp"

#include "messages.hpp"

#include <tolvane/shell/command_text.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tolvane::shell::gtk {

// ---------------------------------------------------------------- rendering environment

std::vector<EnvSetting> rendering_env(bool has_render_node,
                                      const std::function<bool(std::string_view)>& is_set) {
  std::vector<EnvSetting> out;
  auto add = [&](std::string name, std::string value) {
    if (!is_set(name)) out.push_back({std::move(name), std::move(value)});
  };
  add("GTK_OVERLAY_SCROLLING", "0");
  if (!has_render_node) add("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // No accessibility bus is needed to show the web app; looking for one costs start-up time.
  add("NO_AT_BRIDGE", "1");
  return out;
}

bool machine_has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void apply_rendering_env() {
  const auto settings = rendering_env(machine_has_render_node(), [](std::string_view name) {
    return std::getenv(std::string(name).c_str()) != nullptr;
  });
  for (const auto& s : settings) ::setenv(s.name.c_str(), s.value.c_str(), 0);
}

// ---------------------------------------------------------------- this launch's arguments

std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    const auto end = raw.find('\0');
    out.emplace_back(raw.substr(0, end));
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string> own_launch_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto all = split_cmdline(raw);
  if (!all.empty()) all.erase(all.begin());
  return all;
}

// ---------------------------------------------------------------- command bridge

// The page world holds only a function that raises a DOM event with the call as text. The
// bridge world, injected into the top frame only, is the one place where the message handler
// exists: page scripts and embedded frames cannot reach it, so every message the shell receives
// came through the top document's own bridge, and the URL it carries is that document's.
// One event crosses between the worlds each way, and the arguments stay the text the page made:
// neither world parses or prints them again.
namespace {

std::string with_limits(std::string script) {
  auto put = [&](std::string_view name, std::size_t value) {
    for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at)) {
      script.replace(at, name.size(), std::to_string(value));
    }
  };
  put("MAX_KEY", MAX_COMMAND_KEY_BYTES);
  put("MAX_BYTES", MAX_COMMAND_ARGS_BYTES);
  put("MAX_DEPTH", MAX_COMMAND_ARGS_DEPTH);
  return script;
}

}  // namespace

std::string bridge_page_script() {
  return with_limits(R"JS((function () {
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
  // The shell's own limits, checked here too so that the caller learns at once.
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
  function refusal(cmd, text) {
    if (cmd.length === 0 || indexOf.call(cmd, '\0') !== -1) return 'invalid command key';
    if (bytes(cmd) > MAX_KEY) return 'command key longer than MAX_KEY bytes';
    if (bytes(text) > MAX_BYTES) return 'command arguments larger than MAX_BYTES bytes';
    if (nesting(text) > MAX_DEPTH) return 'command arguments nested deeper than MAX_DEPTH levels';
    return null;
  }
  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      var text;
      cmd = Str(cmd);
      try { text = stringify(args === undefined ? {} : args); } catch (err) { reject(Str(err)); return; }
      if (typeof text !== 'string') text = '{}';
      var problem = refusal(cmd, text);
      if (problem) { reject(problem); return; }
      var id = ++seq;
      waiting[id] = [resolve, reject];
      dispatch.call(window, new Ev('__tolvane_ipc_request', { detail: id + '\0' + cmd + '\0' + text }));
    });
  }
  Object.defineProperty(window, '__tolvaneIpc', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();
)JS");
}

std::string bridge_world_script() {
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

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  const auto url_end = text.find('\0');
  if (url_end == std::string_view::npos || url_end == 0) return std::unexpected("command message without a page");
  if (url_end > MAX_PAGE_URL_BYTES) return std::unexpected("command message from a page URL that is too long");
  const auto key_end = text.find('\0', url_end + 1);
  if (key_end == std::string_view::npos || key_end == url_end + 1) {
    return std::unexpected("command message without a command");
  }
  const auto key = text.substr(url_end + 1, key_end - url_end - 1);
  if (key.size() > MAX_COMMAND_KEY_BYTES) {
    return std::unexpected("command key longer than " + std::to_string(MAX_COMMAND_KEY_BYTES) + " bytes");
  }
  const auto args = text.substr(key_end + 1);
  if (args.size() > MAX_COMMAND_ARGS_BYTES) {
    return std::unexpected("command arguments larger than " + std::to_string(MAX_COMMAND_ARGS_BYTES) + " bytes");
  }
  return BridgeMessage{std::string(key), std::string(args), std::string(text.substr(0, url_end))};
}

std::string bridge_reply(const std::expected<nlohmann::ordered_json, std::string>& answer) {
  // Printed straight into the envelope: the answer is not copied into a tree of its own first.
  constexpr auto replace = nlohmann::ordered_json::error_handler_t::replace;
  if (answer) return R"({"ok":true,"value":)" + answer->dump(-1, ' ', false, replace) + '}';
  return R"({"ok":false,"error":)" + nlohmann::ordered_json(answer.error()).dump(-1, ' ', false, replace) + '}';
}

// ---------------------------------------------------------------- asset scheme

std::optional<std::string> asset_key(std::string_view scheme, std::string_view host, std::string_view path) {
  if (scheme != ASSET_SCHEME || host != ASSET_HOST) return std::nullopt;
  if (path.empty() || path == "/") return std::string("/index.html");
  if (path.front() != '/') return std::nullopt;
  return std::string(path);
}

bool is_asset_page(std::string_view page_uri) {
  const std::string prefix = std::string(ASSET_SCHEME) + "://" + std::string(ASSET_HOST) + "/";
  return page_uri.starts_with(prefix);
}

// ---------------------------------------------------------------- web-process extension

std::optional<std::filesystem::path> web_extension_dir(const std::filesystem::path& program,
                                                       const std::filesystem::path& build_dir) {
  std::vector<std::filesystem::path> candidates{program.parent_path().parent_path() / WEB_EXTENSION_SUBDIR};
  // The build tree's module only for a program that runs from the build tree: an installed
  // program never loads code from wherever it was once built.
  const auto inside = std::filesystem::path(program).lexically_relative(build_dir);
  if (!build_dir.empty() && !inside.empty() && *inside.begin() != "..") {
    candidates.push_back(build_dir / WEB_EXTENSION_SUBDIR);
  }
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / WEB_EXTENSION_FILE, ec)) return dir.lexically_normal();
  }
  return std::nullopt;
}

std::string asset_mime_type(std::string_view key) {
  struct Entry {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Entry table[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  for (const auto& e : table) {
    if (key.ends_with(e.ext)) return std::string(e.mime);
  }
  return "application/octet-stream";
}

}  // namespace tolvane::shell::gtk
