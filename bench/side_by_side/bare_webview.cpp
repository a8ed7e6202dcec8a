// The bare program the application is measured against: GTK 3 and WebKitGTK 4.1 with nothing of
// ours but the rendering environment the application applies. One window with one web view per
// opened page, and a script-message handler that answers every message at once.
//
//   tolvane_bare_webview [--direct | --bridge | --bridge-deferred | --bridge-page-world | --lean | --extension] URL
//
// Plain, the handler lives in the page's own world and answers null: the cheapest round trip
// WebKit offers. The others answer the application's reply envelope at once, so that a round
// trip's cost splits into the crossing and the application's own dispatch: --direct with the
// plain handler (what the reply's text and its parse cost), --bridge with the
// two-world bridge the application carried its calls on before its web-process extension did
// (two_world_bridge.hpp), --bridge-deferred the same answering from
// the main loop's next turn as the application does, --bridge-page-world with the same scripts
// all in the page's world (what the isolated world costs; not safe, for measuring only), --lean
// with a crossing that carries the page's text through untouched (one JSON parse and one
// stringify per call, both in the page; the document's URL goes first, before a line break),
// --extension with no script world and no DOM event: the calls go from the page through a
// web-process extension (bare_extension.cpp) as WebKit user messages.
#include "parts.hpp"
#include "two_world_bridge.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace tolvane::shell::gtk;
using namespace tolvane::bench;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 860;

enum class Mode { plain, direct, bridge, bridge_deferred, bridge_page_world, lean, extension };
constexpr std::pair<std::string_view, Mode> OPTIONS[] = {{"--direct", Mode::direct},
                                                         {"--bridge", Mode::bridge},
                                                         {"--bridge-deferred", Mode::bridge_deferred},
                                                         {"--bridge-page-world", Mode::bridge_page_world},
                                                         {"--lean", Mode::lean},
                                                         {"--extension", Mode::extension}};
Mode mode = Mode::plain;

// The page world: the call's text goes out as "id|text"; the answer comes back as "id|reply".
constexpr std::string_view LEAN_PAGE = R"JS((function () {
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__tolvaneIpc')) return;
  var stringify = JSON.stringify, parse = JSON.parse, Ev = CustomEvent, P = Promise;
  var dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
  var waiting = Object.create(null), seq = 0;
  listen.call(window, '__tolvane_ipc_response', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var bar = d.indexOf('|'), id = d.slice(0, bar), w = waiting[id];
    if (!w) return;
    delete waiting[id];
    var m; try { m = parse(d.slice(bar + 1)); } catch (_) { w[1]('bad reply'); return; }
    if (m.ok) w[0](m.value); else w[1](m.error);
  });
  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      var id = ++seq, text;
      try { text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args }); }
      catch (err) { reject(String(err)); return; }
      waiting[id] = [resolve, reject];
      dispatch.call(window, new Ev('__tolvane_ipc_request', { detail: id + '|' + text }));
    });
  }
  Object.defineProperty(window, '__tolvaneIpc', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// The isolated world: posts "document URL\npage's text" (a URL holds no line break) and hands the
// reply back as it came.
constexpr std::string_view LEAN_WORLD = R"JS((function () {
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.tolvaneIpc;
  if (!port) return;
  function settle(id, reply) {
    window.dispatchEvent(new CustomEvent('__tolvane_ipc_response', { detail: id + '|' + reply }));
  }
  window.addEventListener('__tolvane_ipc_request', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var bar = d.indexOf('|');
    if (bar < 1) return;
    var id = d.slice(0, bar);
    port.postMessage(location.href + '\n' + d.slice(bar + 1)).then(
      function (reply) { settle(id, reply); },
      function (err) { settle(id, JSON.stringify({ ok: false, error: String(err && err.message || err) })); });
  });
})();
)JS";

void open_window(const char* url);

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  static const std::string envelope = bridge_reply(nlohmann::json(nullptr));
  g_autoptr(JSCValue) answer =
      mode == Mode::plain ? jsc_value_new_null(context) : jsc_value_new_string(context, envelope.c_str());
  if (mode != Mode::bridge_deferred) {
    webkit_script_message_reply_return_value(reply, answer);
    return TRUE;
  }
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCValue* answer;
  };
  auto* pending = new Pending{webkit_script_message_reply_ref(reply), JSC_VALUE(g_object_ref(answer))};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        webkit_script_message_reply_return_value(p->reply, p->answer);
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->answer);
        delete p;
        return G_SOURCE_REMOVE;
      },
      pending, nullptr);
  return TRUE;
}

void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
  const std::string text(source);
  WebKitUserScript* script =
      world != nullptr ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                          nullptr)
                       : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The extension's call: (page URL, command, argument text); the reply is the envelope as text.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "tolvane-bare-ipc") != 0) return FALSE;
  static const std::string envelope = bridge_reply(nlohmann::json(nullptr));
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new("tolvane-bare-ipc", g_variant_new_string(envelope.c_str())));
  return TRUE;
}

WebKitUserContentManager* make_content() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (mode == Mode::extension) return content;
  if (mode == Mode::plain || mode == Mode::direct) {
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    return content;
  }
  const std::string handler(BRIDGE_HANDLER);
  const std::string world_name(BRIDGE_WORLD);
  const char* world = mode == Mode::bridge_page_world ? nullptr : world_name.c_str();
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), world);
  add_script(content, mode == Mode::lean ? std::string(LEAN_WORLD) : two_world_bridge_script(), world);
  add_script(content, mode == Mode::lean ? std::string(LEAN_PAGE) : two_world_page_script(), nullptr);
  return content;
}

// A page's window.open: a window of its own, as the application does for its own pages.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && *uri != '\0') open_window(uri);
  return nullptr;
}

void open_window(const char* url) {
  WebKitUserContentManager* content = make_content();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings",
                                            settings, "web-context", webkit_web_context_get_default(), nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  if (mode == Mode::extension) g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  bool known = argc == 2;
  for (const auto& [name, value] : OPTIONS) {
    if (argc == 3 && name == argv[1]) {
      mode = value;
      known = true;
    }
  }
  if (!known) {
    g_printerr("usage: %s [--direct | --bridge | --bridge-deferred | --bridge-page-world | --lean | --extension] URL\n",
               argv[0]);
    return 2;
  }
  apply_rendering_env();
  gtk_init(nullptr, nullptr);
  if (mode == Mode::extension) {
    webkit_web_context_set_web_extensions_directory(webkit_web_context_get_default(), BARE_EXTENSION_DIR);
  }
  open_window(argv[argc - 1]);
  gtk_main();
  return 0;
}
