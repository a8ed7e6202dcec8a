// The bare program's web-process extension (tolvane_bare_webview --extension): a command
// crossing with no script world and no DOM event between the page and the UI process. The top
// frame's page world gets window.__tolvaneIpc.invoke(cmd, args), a promise whose call goes
// from a native function straight into a WebKitUserMessage with the page's URL taken here; the
// reply message settles the promise. For measuring what such a crossing costs against the
// script-message handler's. Not a bridge to copy as it is: the web page's URI names a document
// that is still loading as soon as its load starts, and the limits are not checked.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>

namespace {

constexpr const char* MESSAGE = "tolvane-bare-ipc";

// Run with the native post function; answers the settle function the replies go to.
constexpr const char* PAGE = R"JS((function (post) {
  var waiting = new Map(), seq = 0, parse = JSON.parse, stringify = JSON.stringify, P = Promise, Str = String;
  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      var text;
      try { text = stringify(args === undefined ? {} : args); } catch (err) { reject(Str(err)); return; }
      var id = ++seq;
      waiting.set(id, [resolve, reject]);
      post(id, Str(cmd), typeof text === 'string' ? text : '{}');
    });
  }
  Object.defineProperty(window, '__tolvaneIpc', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
  return function (id, reply) {
    var w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    var m; try { m = parse(reply); } catch (_) { m = null; }
    if (m && m.ok) w[0](m.value); else w[1](m ? m.error : 'bad reply');
  };
}))JS";

struct Call {
  JSCValue* settle;
  double id;
};

void replied(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  g_autoptr(WebKitUserMessage) reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  GVariant* parameters = reply != nullptr ? webkit_user_message_get_parameters(reply) : nullptr;
  const char* text = parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(parameters, nullptr)
                         : R"({"ok":false,"error":"no reply"})";
  g_autoptr(JSCValue) ignored =
      jsc_value_function_call(call->settle, G_TYPE_DOUBLE, call->id, G_TYPE_STRING, text, G_TYPE_NONE);
  g_object_unref(call->settle);
  delete call;
}

struct Port {
  WebKitWebPage* page;
  // Keeps the document's context alive with it: a bench program may leak a page's worth.
  JSCValue* settle = nullptr;
};

void post(double id, const char* command, const char* args, Port* port) {
  const char* uri = webkit_web_page_get_uri(port->page);
  if (uri == nullptr || port->settle == nullptr || command == nullptr || args == nullptr) return;
  WebKitUserMessage* message = webkit_user_message_new(MESSAGE, g_variant_new("(sss)", uri, command, args));
  webkit_web_page_send_message_to_view(port->page, message, nullptr, replied,
                                       new Call{JSC_VALUE(g_object_ref(port->settle)), id});
}

void window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_autoptr(JSCContext) context = webkit_frame_get_js_context(frame);
  auto* port = new Port{page};
  g_object_set_data_full(G_OBJECT(context), "tolvane-bare-port", port, [](gpointer p) {
    auto* q = static_cast<Port*>(p);
    if (q->settle != nullptr) g_object_unref(q->settle);
    delete q;
  });
  g_autoptr(JSCValue) native = jsc_value_new_function(context, "post", G_CALLBACK(post), port, nullptr, G_TYPE_NONE, 3,
                                                      G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_STRING);
  g_autoptr(JSCValue) make = jsc_context_evaluate(context, PAGE, -1);
  port->settle = jsc_value_function_call(make, JSC_TYPE_VALUE, native, G_TYPE_NONE);
  jsc_context_clear_exception(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                   nullptr);
}
