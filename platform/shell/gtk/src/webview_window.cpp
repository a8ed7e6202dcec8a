#include "webview_window.hpp"

#include "messages.hpp"
#include "tab_group.hpp"

#include <tolvane/shell/command_text.hpp>

#include <handy.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace tolvane::shell::gtk {
namespace {

constexpr const char* RECORD_KEY = "tolvane-window";
constexpr double WEB_PROCESS_MEMORY_POLL_SECONDS = 120;

// ---------------------------------------------------------------- main-thread posts

std::mutex& posts_mutex() {
  static std::mutex m;
  return m;
}
bool& posts_closed() {
  static bool closed = false;
  return closed;
}

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---------------------------------------------------------------- asset scheme

std::function<std::optional<std::string>(std::string_view)>& asset_source() {
  static std::function<std::optional<std::string>(std::string_view)> source;
  return source;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::optional<std::string> key;
  if (parsed != nullptr) {
    const char* host = g_uri_get_host(parsed);
    key = asset_key(g_uri_get_scheme(parsed), host ? host : "", g_uri_get_path(parsed));
  }
  // WebKit keeps other schemes' pages from loading assets (display isolation); this checks the
  // requesting view's page once more here, where the bytes are handed out.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (page == nullptr || !is_asset_page(page)) key.reset();
  std::optional<std::string> bytes;
  if (key && asset_source()) bytes = asset_source()(*key);
  if (!bytes) {
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  auto* copy = new std::string(std::move(*bytes));
  g_autoptr(GBytes) data = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                      [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(data);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, asset_mime_type(*key).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// ---------------------------------------------------------------- downloads

struct DownloadState {
  bool failed = false;
};

std::string default_download_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return dir != nullptr ? dir : g_get_home_dir();
}

std::string download_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

}  // namespace

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

bool post_to_main(std::function<void()> task) {
  std::lock_guard lock(posts_mutex());
  if (posts_closed()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), free_posted);
  return true;
}

void open_main_posts() {
  std::lock_guard lock(posts_mutex());
  posts_closed() = false;
}

void close_main_posts() {
  std::lock_guard lock(posts_mutex());
  posts_closed() = true;
}

WebviewWindow* window_of(WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  return static_cast<WebviewWindow*>(g_object_get_data(G_OBJECT(view), RECORD_KEY));
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  auto* state = new DownloadState();
  g_object_set_data_full(G_OBJECT(download), "tolvane-download", state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, const gchar* suggested, gpointer) -> gboolean {
                     WebviewWindow* record = window_of(webkit_download_get_web_view(d));
                     if (record == nullptr || !record->hooks_.download_started) return FALSE;
                     const std::string proposed =
                         (std::filesystem::path(default_download_dir()) / (suggested ? suggested : "download"))
                             .string();
                     std::string destination = proposed;
                     if (!record->hooks_.download_started(download_uri(d), destination)) {
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     if (destination == proposed) return FALSE;  // WebKit's own default place
                     webkit_download_set_destination(d, destination.c_str());
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     auto* s = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "tolvane-download"));
                     if (s) s->failed = true;
                   }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                     WebviewWindow* record = window_of(webkit_download_get_web_view(d));
                     if (record == nullptr || !record->hooks_.download_finished) return;
                     auto* s = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "tolvane-download"));
                     const bool ok = s == nullptr || !s->failed;
                     const char* dest = webkit_download_get_destination(d);
                     std::optional<std::string> path;
                     if (ok && dest != nullptr) path = std::string(dest);
                     record->hooks_.download_finished(download_uri(d), path, ok);
                   }),
                   nullptr);
}

WebKitWebContext* web_context() {
  // Each web process reads all of /proc/self/smaps for the check (10-15 ms of a core), every 30 s
  // by WebKit's default. The UI process still watches the system's memory every second and tells
  // the web processes at once when it runs low; this check only holds one process to its limit.
  static WebKitWebContext* context = [] {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, WEB_PROCESS_MEMORY_POLL_SECONDS);
    auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    return made;
  }();
  return context;
}

void init_web_context(std::function<std::optional<std::string>(std::string_view key)> asset) {
  static bool done = false;
  asset_source() = std::move(asset);
  if (done) return;
  done = true;
  WebKitWebContext* context = web_context();
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* c, gpointer) {
                     std::error_code ec;
                     const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
                     const auto dir = web_extension_dir(program, TOLVANE_BUILD_DIR);
                     if (!dir) {
                       g_warning("the web-process extension %s is missing beside %s", WEB_EXTENSION_FILE,
                                 program.c_str());
                       return;
                     }
                     webkit_web_context_set_web_extensions_directory(c, dir->c_str());
                   }),
                   nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(ASSET_SCHEME).c_str(), serve_asset, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(ASSET_SCHEME).c_str());
  // Only pages of the asset scheme may load, embed or link its resources.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, std::string(ASSET_SCHEME).c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(download_started), nullptr);
}

// ---------------------------------------------------------------- the window

WebviewWindow::WebviewWindow(const ViewSpec& spec, ViewHooks hooks)
    : label_(spec.label), tabbing_identifier_(spec.tabbing_identifier), hooks_(std::move(hooks)), title_(spec.title) {
  // Scripts, all at document start, after the bridge (the web-process extension's): the shell's
  // page scripts, then the window's own.
  content_ = webkit_user_content_manager_new();
  auto add = [&](const std::string& source, bool top_only) {
    const auto frames = top_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  for (const auto& s : spec.page_scripts) add(s, true);
  for (const auto& s : spec.init_scripts) add(s.source, s.main_frame_only);

  WebKitSettings* settings = webkit_settings_new();
  if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
  // A page asks for a window only from a user's click: without one, WebKit's popup blocker stops
  // the request before it reaches the new-window hook.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "settings",
                                       settings, "web-context", web_context(), nullptr));
  g_object_unref(settings);
  held_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view_));
  g_object_set_data(G_OBJECT(view_), RECORD_KEY, this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);

  // The page starts as the one tab of a window of its own.
  TabGroup* group = TabGroup::make(GroupChrome{spec.title, spec.inner_size, spec.min_inner_size, spec.center,
                                               spec.overlay_title_bar, spec.hidden_title});
  gtk_widget_show(GTK_WIDGET(view_));
  group->append(GTK_WIDGET(view_), spec.title);
  webkit_web_view_load_uri(view_, spec.url.c_str());
  if (spec.visible) gtk_widget_show(GTK_WIDGET(group->window()));
}

WebviewWindow::~WebviewWindow() {
  WebKitWebView* view = view_;
  detach();  // no hook hears of what follows
  if (view != nullptr) {
    if (TabGroup* group = TabGroup::of(GTK_WIDGET(view))) group->close_page(GTK_WIDGET(view), true);
    gtk_widget_destroy(GTK_WIDGET(view));
  }
  if (held_ != nullptr) g_object_unref(held_);
  if (content_ != nullptr) g_object_unref(content_);
}

void WebviewWindow::detach() {
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), RECORD_KEY, nullptr);
  }
  if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
  view_ = nullptr;
}

// The record ends: it lets go of the view and tells the backend, which deletes it.
void WebviewWindow::end() {
  if (ended_) return;
  ended_ = true;
  detach();
  auto destroyed = std::move(hooks_.destroyed);
  if (destroyed) destroyed();  // may delete this
}

void WebviewWindow::group_gone() { end(); }

void WebviewWindow::window_event(ViewEvent event) {
  if (hooks_.event) hooks_.event(event);
}

TabGroup* WebviewWindow::group() const { return view_ != nullptr ? TabGroup::of(GTK_WIDGET(view_)) : nullptr; }
GtkWindow* WebviewWindow::window() const {
  TabGroup* g = group();
  return g != nullptr ? g->window() : nullptr;
}
GtkWidget* WebviewWindow::title_bar() const {
  TabGroup* g = group();
  return g != nullptr ? g->title_bar() : nullptr;
}

bool WebviewWindow::is_visible() const {
  TabGroup* g = group();
  return g != nullptr && gtk_widget_get_visible(GTK_WIDGET(g->window())) && g->selected(GTK_WIDGET(view_));
}
bool WebviewWindow::is_focused() const {
  TabGroup* g = group();
  return g != nullptr && gtk_window_is_active(g->window()) && g->selected(GTK_WIDGET(view_));
}
bool WebviewWindow::is_minimized() const {
  TabGroup* g = group();
  return g != nullptr && (g->state() & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
bool WebviewWindow::is_maximized() const {
  GtkWindow* w = window();
  return w != nullptr && gtk_window_is_maximized(w);
}
std::string WebviewWindow::uri() const {
  const char* u = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return u ? u : "";
}

void WebviewWindow::show() {
  TabGroup* g = group();
  if (g == nullptr) return;
  g->select(GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(g->window()));
}
void WebviewWindow::hide() {
  TabGroup* g = group();
  if (g == nullptr) return;
  if (g->n_pages() > 1) {
    g->split_off(GTK_WIDGET(view_));
  } else {
    gtk_widget_hide(GTK_WIDGET(g->window()));
  }
}
void WebviewWindow::minimize() {
  if (GtkWindow* w = window()) gtk_window_iconify(w);
}
void WebviewWindow::unminimize() {
  if (GtkWindow* w = window()) gtk_window_deiconify(w);
}
void WebviewWindow::focus() { bring_to_front(); }
void WebviewWindow::bring_to_front() {
  TabGroup* g = group();
  if (g == nullptr) return;
  g->select(GTK_WIDGET(view_));
  gtk_window_present(g->window());
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}
void WebviewWindow::set_title(const std::string& title) {
  title_ = title;
  if (TabGroup* g = group()) g->set_page_title(GTK_WIDGET(view_), title);
}

void WebviewWindow::request_close() {
  if (view_ == nullptr) return;
  // Looked up again when the step runs: the record may be gone by then.
  std::shared_ptr<WebKitWebView> view(WEBKIT_WEB_VIEW(g_object_ref(view_)), [](WebKitWebView* v) { g_object_unref(v); });
  (void)post_to_main([view] {
    if (WebviewWindow* record = window_of(view.get())) record->close_now();
  });
}

void WebviewWindow::close_now() {
  if (hooks_.close_requested && hooks_.close_requested()) return;
  WebKitWebView* view = view_;
  if (view == nullptr) return;
  if (TabGroup* g = group()) g->close_page(GTK_WIDGET(view));
  gtk_widget_destroy(GTK_WIDGET(view));
  end();  // may delete this
}

void WebviewWindow::toggle_maximize() {
  GtkWindow* w = window();
  if (w == nullptr) return;
  if (gtk_window_is_maximized(w)) {
    gtk_window_unmaximize(w);
  } else {
    gtk_window_maximize(w);
  }
}

std::expected<void, std::string> WebviewWindow::join(WebviewWindow& parent, bool above) {
  if (&parent == this) return std::unexpected(std::string("a window cannot be a tab of itself"));
  if (!tabbing_identifier_ || tabbing_identifier_ != parent.tabbing_identifier_) {
    return std::unexpected("the windows \"" + parent.label_ + "\" and \"" + label_ +
                           "\" do not share a tabbing identifier");
  }
  TabGroup* from = group();
  TabGroup* to = parent.group();
  if (from == nullptr || to == nullptr) return std::unexpected(std::string("the window is gone"));
  from->move_page(GTK_WIDGET(view_), *to, GTK_WIDGET(parent.view_), above);
  return {};
}

// The drag begins once the pointer moves with the button still down, as with a title bar: a
// window manager that took the pointer at the press would swallow the second click of a
// double click, which the page needs for its zoom.
std::expected<void, std::string> WebviewWindow::start_dragging() {
  if (!last_press_ || !button_down_) return std::unexpected("no mouse press to drag from");
  armed_drag_ = last_press_;
  return {};
}

void WebviewWindow::eval(const std::string& script) {
  if (view_ == nullptr) return;
  // The result is never read, but WebKit converts any value that comes back in a JavaScript
  // context of this process, which it creates for the first one (about 5 MB). A symbol does not
  // come back: the script runs as given, its completion value stays in the page.
  const std::string quiet = script + "\n;Symbol();";
  webkit_web_view_evaluate_javascript(view_, quiet.c_str(), static_cast<gssize>(quiet.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebviewWindow::load(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }

// ---------------------------------------------------------------- signals

// WebKitGTK's navigation decisions do not say which frame navigates, and the request of an
// allowed navigation leaves at once. So the hook decides every navigation as the top frame's, an
// allowed one loads in whatever frame asked, and a refused one is still let through here but
// stopped where the frame is known: the web-process extension cancels the top frame's request
// before it is sent and reports it, and the answer to the top frame's document is refused should
// it come all the same. Only then does the refusal route anything outside. Embedded frames load
// what they ask for as in a browser, and never send the user anywhere.
gboolean WebviewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebviewWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    auto route = self->take_refused(raw ? raw : "");
    if (!route) return FALSE;
    webkit_policy_decision_ignore(decision);
    route();
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Ignoring the decision keeps WebKit from asking for a view ("create") for the same request.
    webkit_policy_decision_ignore(decision);
    if (self->hooks_.new_window && webkit_navigation_action_is_user_gesture(action)) self->hooks_.new_window(uri);
    return TRUE;
  }
  NavigationVerdict verdict = self->hooks_.navigation ? self->hooks_.navigation(uri) : NavigationVerdict{};
  if (!verdict.allow && webkit_navigation_action_is_redirect(action) && uri == self->uri()) {
    // A redirect of the top frame's load: WebKit has moved the view's address to its target
    // before asking, so the frame is known here. Ignored, the load ends and the page it showed
    // stays; let through, a target that cannot load would leave an error page.
    webkit_policy_decision_ignore(decision);
    if (verdict.route) verdict.route();
    return TRUE;
  }
  if (!verdict.allow) self->refuse_top(uri, std::move(verdict.route));
  webkit_policy_decision_use(decision);
  return TRUE;
}

void WebviewWindow::refuse_top(const std::string& uri, std::function<void()> route) {
  constexpr std::size_t limit = 64;
  refused_top_.emplace_back(uri, route ? std::move(route) : [] {});
  while (refused_top_.size() > limit) refused_top_.pop_front();
  // Sent before the decision, so the web process knows it before the request could leave.
  WebKitUserMessage* message = webkit_user_message_new(REFUSE_TOP_MESSAGE, g_variant_new_string(uri.c_str()));
  webkit_web_view_send_message_to_page(view_, message, nullptr, nullptr, nullptr);
}

std::function<void()> WebviewWindow::take_refused(const std::string& uri) {
  const auto found = std::find_if(refused_top_.begin(), refused_top_.end(),
                                  [&](const auto& entry) { return entry.first == uri; });
  if (found == refused_top_.end()) return nullptr;
  auto route = std::move(found->second);
  refused_top_.erase(found);
  return route;
}

gboolean WebviewWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<WebviewWindow*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, BRIDGE_MESSAGE) == 0) {
    self->bridge_call(message);
    return TRUE;
  }
  if (g_strcmp0(name, TOP_REFUSED_MESSAGE) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    if (auto route = self->take_refused(g_variant_get_string(parameters, nullptr))) route();
  }
  return TRUE;
}

// Windows only from a user's action, in every frame, as the browser's popup rule has it: a
// page's script alone opens nothing, however it asks (window.open, a targeted link or form).
GtkWidget* WebviewWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WebviewWindow*>(data);
  if (!webkit_navigation_action_is_user_gesture(action)) return nullptr;
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (uri.empty()) uri = "about:blank";
  if (self->hooks_.new_window) self->hooks_.new_window(uri);
  return nullptr;
}

// WebKit ends a failed load with LOAD_FINISHED as well, and its error page is a load of its own
// under the failed URL: neither is a page that loaded, so the hook hears only of the start.
void WebviewWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebviewWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->load_ = self->load_ == Load::ErrorPageNext ? Load::ErrorPage : Load::Loading;
    if (self->load_ == Load::ErrorPage) return;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    const bool loaded = self->load_ == Load::Loading;
    if (self->load_ != Load::ErrorPageNext) self->load_ = Load::Idle;
    if (!loaded) return;
  } else {
    return;
  }
  if (!self->hooks_.page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  self->hooks_.page_load(event == WEBKIT_LOAD_FINISHED, uri ? uri : "");
}

// The error page is the window's own, so that its load is known for what it is. None for the top
// frame's refused request (the page stays as it was) nor where WebKit shows none: a load stopped
// or superseded.
gboolean WebviewWindow::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error,
                                       gpointer data) {
  auto* self = static_cast<WebviewWindow*>(data);
  const bool quiet = g_strcmp0(uri, REFUSED_URI) == 0 ||
                     g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                     g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                     g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  self->load_ = Load::Failed;
  if (quiet || uri == nullptr) return TRUE;
  g_autofree char* text = g_markup_escape_text(error != nullptr ? error->message : "", -1);
  g_autofree char* page = g_strdup_printf("<!doctype html><html><body>%s</body></html>", text);
  self->load_ = Load::ErrorPageNext;
  webkit_web_view_load_alternate_html(view, page, uri, nullptr);
  return TRUE;
}

void WebviewWindow::on_title(GObject* object, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebviewWindow*>(data);
  if (!self->hooks_.title) return;
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
  self->hooks_.title(title ? title : "");
}

gboolean WebviewWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WebviewWindow*>(data);
  self->armed_drag_.reset();
  if (event->type == GDK_BUTTON_PRESS) {
    self->last_press_ = LastPress{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                  event->time};
    self->button_down_ = true;
  }
  return FALSE;
}

gboolean WebviewWindow::on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  auto* self = static_cast<WebviewWindow*>(data);
  self->button_down_ = false;
  self->armed_drag_.reset();
  return FALSE;
}

gboolean WebviewWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<WebviewWindow*>(data);
  if (!self->armed_drag_) return FALSE;
  const LastPress press = *self->armed_drag_;
  const guint held =
      press.button >= 1 && press.button <= 5 ? (static_cast<guint>(GDK_BUTTON1_MASK) << (press.button - 1)) : 0u;
  if ((event->state & held) == 0) {
    self->armed_drag_.reset();
    return FALSE;
  }
  gint threshold = 8;
  g_object_get(gtk_widget_get_settings(widget), "gtk-dnd-drag-threshold", &threshold, nullptr);
  const double dx = event->x_root - press.x_root;
  const double dy = event->y_root - press.y_root;
  if (dx * dx + dy * dy < double(threshold) * double(threshold)) return FALSE;
  self->armed_drag_.reset();
  GtkWindow* window = self->window();
  if (window == nullptr) return FALSE;
  gtk_window_begin_move_drag(window, static_cast<gint>(press.button), press.x_root, press.y_root,
                             event->time);
  return TRUE;
}

namespace {

void send_reply(WebKitUserMessage* call, const std::string& text) {
  webkit_user_message_send_reply(call, webkit_user_message_new(BRIDGE_MESSAGE, g_variant_new_string(text.c_str())));
  g_object_unref(call);
}

}  // namespace

std::expected<BridgeMessage, std::string> read_bridge_call(GVariant* parameters) {
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sayay)"))) {
    return std::unexpected(std::string("malformed command message"));
  }
  // Read where they lie (the parent holds its children's bytes): bridge_message bounds each part
  // before it copies any.
  auto child = [&](gsize i) {
    g_autoptr(GVariant) part = g_variant_get_child_value(parameters, i);
    gsize size = 0;
    const char* text = i == 0 ? g_variant_get_string(part, &size)
                              : static_cast<const char*>(g_variant_get_fixed_array(part, &size, 1));
    return std::string_view(text != nullptr ? text : "", text != nullptr ? size : 0);
  };
  const std::string_view url = child(0), command = child(1), args = child(2);
  // The key is checked as the page's bridge checks it: a key with a NUL or bytes that are no
  // UTF-8 is not cut or mended into another key, it is refused.
  if (command.size() <= MAX_COMMAND_KEY_BYTES && !g_utf8_validate_len(command.data(), command.size(), nullptr)) {
    return std::unexpected(std::string("invalid command key"));
  }
  return bridge_message(url, command, args);
}

// The message is hostile input from the web process: its type and sizes are checked before
// anything is copied, and it is answered whatever becomes of it.
void WebviewWindow::bridge_call(WebKitUserMessage* message) {
  auto* call = WEBKIT_USER_MESSAGE(g_object_ref(message));
  auto read = read_bridge_call(webkit_user_message_get_parameters(message));
  if (!read || !hooks_.bridge) {
    send_reply(call, bridge_reply(std::unexpected(read ? std::string("no command bridge") : read.error())));
    return;
  }
  // The hook answers exactly once (the core's responder sees to that, also when it is dropped),
  // from any thread; the message's reply belongs to the main thread.
  hooks_.bridge(std::move(*read), [call](BridgeAnswer answer) {
    auto envelope = bridge_reply(answer);
    // An answer given on the main thread (most commands answer at once) settles the call now,
    // without another turn of the loop.
    if (g_main_context_is_owner(g_main_context_default())) {
      send_reply(call, envelope);
    } else if (!post_to_main([call, envelope = std::move(envelope)] { send_reply(call, envelope); })) {
      // The loop has ended: the page is gone with it.
    }
  });
}

}  // namespace tolvane::shell::gtk
