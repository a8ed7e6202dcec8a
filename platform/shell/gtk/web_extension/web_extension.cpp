// The shell's web-process extension: what only the web process can see or stop.
//  - The command bridge: the top frame's page world gets window.__tolvaneIpc, whose calls go from
//    a native function, reachable only from the bridge's own closure, to the window as user
//    messages that carry the calling document's URL as read here.
//  - No document relaxes document.domain: a page that did would let frames of sibling hosts
//    script it and call through its command bridge. The setter is replaced in every realm of
//    every frame before any page script runs, so no realm keeps the original to call.
//  - The top frame's navigations that the window refused never send their request: the window
//    tells this page which URLs it refused for the top frame, and the request of the top frame's
//    document to such a URL is cancelled here, before it goes out, and reported back so that the
//    window can route it. Embedded frames' loads of the same URLs go ahead.
#include "bridge_script.hpp"
#include "messages.hpp"
#include "string_bytes.hpp"

#include <tolvane/shell/command_text.hpp>

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <deque>
#include <string>

namespace {

using tolvane::shell::gtk::BRIDGE_MESSAGE;
using tolvane::shell::gtk::REFUSE_TOP_MESSAGE;
using tolvane::shell::gtk::REFUSED_URI;
using tolvane::shell::gtk::TOP_REFUSED_MESSAGE;
using tolvane::shell::gtk::string_bytes;
constexpr std::size_t MAX_REFUSED = 64;

constexpr const char* LOCK_DOMAIN = R"JS((function () {
  var d = Object.getOwnPropertyDescriptor(Document.prototype, 'domain');
  if (!d || !d.configurable) return;
  Object.defineProperty(Document.prototype, 'domain',
    { get: d.get, set: function () {}, enumerable: d.enumerable, configurable: false });
})();)JS";

// The URLs the window refused for the top frame, oldest first.
using Refused = std::deque<std::string>;

Refused& refused_of(WebKitWebPage* page) {
  auto* list = static_cast<Refused*>(g_object_get_data(G_OBJECT(page), "tolvane-refused"));
  if (list == nullptr) {
    list = new Refused();
    g_object_set_data_full(G_OBJECT(page), "tolvane-refused", list,
                           [](gpointer p) { delete static_cast<Refused*>(p); });
  }
  return *list;
}

void run_in(WebKitFrame* frame, WebKitScriptWorld* world, const char* script) {
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_autoptr(JSCValue) result = jsc_context_evaluate(context, script, -1);
  jsc_context_clear_exception(context);
}

// ---------------------------------------------------------------- command bridge

// The envelopes of the calls refused here, as the window's replies read.
constexpr const char* STALE_DOCUMENT = R"({"ok":false,"error":"command refused: the document is no longer shown"})";
constexpr const char* MALFORMED_CALL = R"({"ok":false,"error":"malformed command message"})";
constexpr const char* NO_REPLY = R"({"ok":false,"error":"no reply"})";

// One top-frame document's native post: its page and frame, and its global object held weakly,
// so that a call through a function kept from a document the frame no longer shows is known for one.
struct Port {
  GWeakRef page;
  GWeakRef frame;
  JSCWeakValue* global = nullptr;
};

void free_port(gpointer data) {
  auto* port = static_cast<Port*>(data);
  g_weak_ref_clear(&port->page);
  g_weak_ref_clear(&port->frame);
  g_clear_object(&port->global);
  delete port;
}

void settle(JSCValue* callback, const char* reply) {
  g_autoptr(JSCValue) ignored = jsc_value_function_call(callback, G_TYPE_STRING, reply, G_TYPE_NONE);
  jsc_context_clear_exception(jsc_value_get_context(callback));
}

// The URL of the document whose global `context` is, read through the JavaScript API:
// window.location and Location's members are unforgeable, so no page script stands in for them.
std::string href_of(JSCContext* context) {
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  g_autoptr(JSCValue) location = jsc_value_object_get_property(global, "location");
  std::string href;
  if (jsc_value_is_object(location)) {
    g_autoptr(JSCValue) value = jsc_value_object_get_property(location, "href");
    if (jsc_value_is_string(value)) {
      g_autofree char* text = jsc_value_to_string(value);
      if (text != nullptr) href = text;
    }
  }
  jsc_context_clear_exception(context);
  return href;
}

void replied(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(JSCValue) callback = JSC_VALUE(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(WebKitUserMessage) reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* parameters = reply != nullptr ? webkit_user_message_get_parameters(reply) : nullptr;
  settle(callback, parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                       ? g_variant_get_string(parameters, nullptr)
                       : NO_REPLY);
}

// The key and the arguments go as the bytes the page's strings hold, with their length: the
// window checks the key the page sent, not what a C string or a lossy conversion makes of it.
void post(JSCValue* command, JSCValue* args, JSCValue* callback, gpointer data) {
  if (callback == nullptr || !jsc_value_is_function(callback)) return;
  auto* port = static_cast<Port*>(data);
  g_autoptr(GObject) held = static_cast<GObject*>(g_weak_ref_get(&port->page));
  g_autoptr(GObject) frame = static_cast<GObject*>(g_weak_ref_get(&port->frame));
  g_autoptr(JSCValue) global = jsc_weak_value_get_value(port->global);
  g_autoptr(JSCContext) current =
      held != nullptr && frame != nullptr ? webkit_frame_get_js_context(WEBKIT_FRAME(frame)) : nullptr;
  // Both contexts are alive here, and WebKit keeps one wrapper per global object: the same
  // wrapper means the caller's document is the one the frame shows. Any other document's
  // function (kept by a frame or another window) speaks for no document.
  if (global == nullptr || current == nullptr || jsc_value_get_context(global) != current) {
    settle(callback, STALE_DOCUMENT);
    return;
  }
  const std::string url = href_of(current);
  // Past the shell's limits either part is refused in the window anyway: such a string is not
  // even converted.
  g_autoptr(GBytes) key = string_bytes(command, tolvane::shell::MAX_COMMAND_KEY_BYTES + 1);
  g_autoptr(GBytes) text = string_bytes(args, tolvane::shell::MAX_COMMAND_ARGS_BYTES + 1);
  if (url.empty() || !g_utf8_validate(url.c_str(), -1, nullptr) || key == nullptr || text == nullptr) {
    settle(callback, MALFORMED_CALL);
    return;
  }
  GVariant* parts[] = {g_variant_new_string(url.c_str()), g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, key, TRUE),
                       g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, text, TRUE)};
  WebKitUserMessage* message = webkit_user_message_new(BRIDGE_MESSAGE, g_variant_new_tuple(parts, 3));
  webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(held), message, nullptr, replied, g_object_ref(callback));
}

// The bridge of the top frame's new document. Nothing runs in the page before it (this is
// window-object-cleared), so the bridge's script takes the built-ins it needs unchanged.
void open_bridge(WebKitWebPage* page, WebKitFrame* frame, WebKitScriptWorld* world) {
  static const std::string script = tolvane::shell::gtk::bridge_page_script();
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* port = new Port();
  g_weak_ref_init(&port->page, page);
  g_weak_ref_init(&port->frame, frame);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  port->global = jsc_weak_value_new(global);
  g_autoptr(JSCValue) native = jsc_value_new_function(context, "post", G_CALLBACK(post), port, free_port, G_TYPE_NONE,
                                                      3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  g_autoptr(JSCValue) make = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
  if (make != nullptr && jsc_value_is_function(make)) {
    g_autoptr(JSCValue) done = jsc_value_function_call(make, JSC_TYPE_VALUE, native, G_TYPE_NONE);
  }
  jsc_context_clear_exception(context);
}

// The bridge needs no refusal of a relaxed document.domain: LOCK_DOMAIN, run here for every
// realm of every frame before any page script, makes relaxing it impossible everywhere.
void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  run_in(frame, world, LOCK_DOMAIN);
  if (webkit_frame_is_main_frame(frame)) open_bridge(page, frame, world);
}

gboolean user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), REFUSE_TOP_MESSAGE) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return TRUE;
  Refused& list = refused_of(page);
  list.emplace_back(g_variant_get_string(parameters, nullptr));
  while (list.size() > MAX_REFUSED) list.pop_front();
  return TRUE;
}

// The page's URI is the top frame's document as it starts to load (set before its request is
// sent), so a request for exactly that URI while it stands refused is the top frame's own.
gboolean send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  Refused& list = refused_of(page);
  if (list.empty()) return FALSE;
  const char* raw = webkit_uri_request_get_uri(request);
  if (raw == nullptr) return FALSE;
  const std::string uri = raw;
  const auto found = std::find(list.begin(), list.end(), uri);
  if (found == list.end()) return FALSE;
  const char* top = webkit_web_page_get_uri(page);
  if (top == nullptr || uri != top) return FALSE;  // an embedded frame's load: it goes ahead
  list.erase(found);
  WebKitUserMessage* refused = webkit_user_message_new(TOP_REFUSED_MESSAGE, g_variant_new_string(raw));
  webkit_web_page_send_message_to_view(page, refused, nullptr, nullptr, nullptr);
  // Dropping the request would commit an empty document in place of the page; a request that
  // fails at once leaves the page as it is, and the window shows no error for it.
  webkit_uri_request_set_uri(request, REFUSED_URI);
  return FALSE;
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(user_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
}
