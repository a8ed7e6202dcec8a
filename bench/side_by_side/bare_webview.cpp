// The bare program the application is measured against: GTK 3 and WebKitGTK 4.1 with nothing of
// ours but the rendering environment the application applies. One window with one web view per
// opened page, and a script-message handler in the page's own world that answers every message
// at once with null, the cheapest round trip WebKit offers.
//
//   tolvane_bare_webview URL
#include "parts.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 860;

void open_window(const char* url);

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  g_autoptr(JSCValue) answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  return TRUE;
}

// A page's window.open: a window of its own, as the application does for its own pages.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && *uri != '\0') open_window(uri);
  return nullptr;
}

void open_window(const char* url) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings",
                                            settings, "web-context", webkit_web_context_get_default(), nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  tolvane::shell::gtk::apply_rendering_env();
  gtk_init(&argc, &argv);
  open_window(argv[1]);
  gtk_main();
  return 0;
}
