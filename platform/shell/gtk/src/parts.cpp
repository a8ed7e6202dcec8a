#include "parts.hpp"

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

// The page world holds only a function that raises a DOM event with the call's JSON text. The
// bridge world, injected into the top frame only, is the one place where the message handler
// exists: page scripts and embedded frames cannot reach it, so every message the shell receives
// came through the top document's own bridge, and the URL it carries is that document's.
std::string bridge_page_script() {
  return R"JS((function () {
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__tolvaneIpc')) return;
  var stringify = JSON.stringify, parse = JSON.parse, Ev = CustomEvent, P = Promise;
  var dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
  var waiting = Object.create(null), seq = 0;
  listen.call(window, '__tolvane_ipc_response', function (e) {
    if (typeof e.detail !== 'string') return;
    var m; try { m = parse(e.detail); } catch (_) { return; }
    var w = waiting[m.id];
    if (!w) return;
    delete waiting[m.id];
    if (m.ok) w[0](m.value); else w[1](m.error);
  });
  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      var id = ++seq, text;
      try { text = stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args }); }
      catch (err) { reject(String(err)); return; }
      waiting[id] = [resolve, reject];
      dispatch.call(window, new Ev('__tolvane_ipc_request', { detail: text }));
    });
  }
  Object.defineProperty(window, '__tolvaneIpc', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}

std::string bridge_world_script() {
  return std::string(R"JS((function () {
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers[')JS") +
         std::string(BRIDGE_HANDLER) + R"JS('];
  if (!port) return;
  function settle(id, reply) {
    var m; try { m = JSON.parse(reply); } catch (_) { m = { ok: false, error: 'bad reply' }; }
    m.id = id;
    window.dispatchEvent(new CustomEvent('__tolvane_ipc_response', { detail: JSON.stringify(m) }));
  }
  window.addEventListener('__tolvane_ipc_request', function (e) {
    if (typeof e.detail !== 'string') return;
    var req; try { req = JSON.parse(e.detail); } catch (_) { return; }
    if (!req || typeof req.cmd !== 'string') return;
    var id = req.id;
    port.postMessage(JSON.stringify({ cmd: req.cmd, args: req.args, url: location.href })).then(
      function (reply) { settle(id, reply); },
      function (err) { settle(id, JSON.stringify({ ok: false, error: String(err && err.message || err) })); });
  });
})();
)JS";
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  constexpr std::size_t limit = 16u << 20;
  if (text.size() > limit) return std::unexpected("command message too large");
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("command message is not a JSON object");
  const auto cmd = doc.find("cmd");
  const auto url = doc.find("url");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return std::unexpected("command message without a command");
  if (url == doc.end() || !url->is_string()) return std::unexpected("command message without a page");
  BridgeMessage out;
  out.command = cmd->get<std::string>();
  out.page_url = url->get<std::string>();
  const auto args = doc.find("args");
  out.args = (args == doc.end() || args->is_null()) ? nlohmann::json::object() : *args;
  return out;
}

std::string bridge_reply(const std::expected<nlohmann::json, std::string>& answer) {
  nlohmann::json out;
  if (answer) {
    out = {{"ok", true}, {"value", *answer}};
  } else {
    out = {{"ok", false}, {"error", answer.error()}};
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------- asset scheme

std::optional<std::string> asset_key(std::string_view scheme, std::string_view host, std::string_view path) {
  if (scheme != ASSET_SCHEME || host != ASSET_HOST) return std::nullopt;
  if (path.empty() || path == "/") return std::string("/index.html");
  if (path.front() != '/') return std::nullopt;
  return std::string(path);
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
