// The window shell's backend on GTK 3 and WebKitGTK 4.1: the GLib main loop, one window per
// label, the command bridge into the core, and the components' platform side.
#include <tolvane/shell/gtk/backend.hpp>

#include "menus.hpp"
#include "parts.hpp"
#include "single_instance.hpp"
#include "tab_group.hpp"
#include "webview_window.hpp"

#include <glib-unix.h>
#include <handy.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <csignal>
#include <iostream>
#include <map>
#include <thread>

namespace tolvane::shell::gtk {
namespace {

// Rounds to the nearest integer, with halves away from zero: 899.5 becomes 900 and 899.4 becomes
// 899.
int logical(double value) { return static_cast<int>(std::lround(value)); }

// Info and any value outside the switch both end as an info dialog.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Returns a new pixbuf that owns a copy of the pixels, or null when the size does not match the
// data. Rows are 4 bytes per pixel with no padding, so a 16×16 icon must carry exactly 16·4·16 =
// 1024 bytes. The caller owns the returned reference.
GdkPixbuf* icon_pixbuf(const Icon& icon) {
  const auto stride = static_cast<std::size_t>(icon.width) * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != stride * icon.height) return nullptr;
  // The copy is freed by the pixbuf's destroy function, so the Icon may go away while the pixbuf
  // lives on.
  auto* copy = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
  return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(stride),
                                  [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

// The window that shows the label's page, in logical pixels: the page is drawn under the title bar
// and the tab bar, so the content layout is the frame less both.
NativeMeasures measure(const WebviewWindow& w) {
  NativeMeasures m;
  TabGroup* group = w.group();
  // A window with no tab group gets default measures; native_measures turns that case into an
  // error before it calls here.
  if (group == nullptr) return m;
  const GdkPoint at = group->position();
  int width = 0, height = 0;
  gtk_window_get_size(group->window(), &width, &height);
  // Clamped so the content height never goes negative. An 860 px high window with 46 px of chrome
  // gives content at y+46 and 814 high; a window shorter than its chrome gives content of height
  // 0.
  const int chrome = std::min(height, group->chrome_height());
  m.frame = shell::Rect{double(at.x), double(at.y), double(width), double(height)};
  m.content_layout = shell::Rect{double(at.x), double(at.y + chrome), double(width), double(height - chrome)};
  return m;
}

// Each window record lives in windows_ under its label. The hooks built by hooks_for report to the
// sink given to attach, and they read sink_ when they fire, so events from before attach are
// dropped.
class GtkBackend final : public Backend {
 public:
  // main_thread_ is set here for calls made before run, and set again when run starts.
  GtkBackend() : main_thread_(std::this_thread::get_id()) {
    // Taken now: once an update has replaced the install tree, /proc/self/exe names the old,
    // removed file, while this path holds the new program.
    std::error_code ignored;
    // On failure the path stays empty, and restart then falls back to /proc/self/exe.
    executable_ = std::filesystem::read_symlink("/proc/self/exe", ignored);
    // Before anything starts GTK or WebKit: they read these once.
    apply_rendering_env();
  }

  // Only a pointer is kept. Each hook and callback here checks it for null when it fires.
  void attach(BackendSink& sink) override { sink_ = &sink; }

  int run(std::function<void()> on_ready) override {
    // The thread that runs the loop becomes the main thread for post and is_main_thread.
    main_thread_ = std::this_thread::get_id();
    open_main_posts();
    // Reset so that a quit from an earlier run does not stop this one.
    quit_requested_ = false;
    // On display failure, the posts opened just before are closed again and run returns 1 without
    // raising an Exit event.
    if (!ensure_gtk()) {
      std::cerr << "tolvane: cannot open the display\n";
      close_main_posts();
      return 1;
    }
    // Runs on the default main context, where GTK dispatches its events.
    loop_ = g_main_loop_new(nullptr, FALSE);
    // The desktop's way of ending a program: the loop ends as with a quit.
    g_unix_signal_add(SIGTERM, +[](gpointer self) -> gboolean {
      // The source stays alive for repeated signals; quit ignores all but the first.
      static_cast<GtkBackend*>(self)->quit(0);
      return G_SOURCE_CONTINUE;
    }, this);
    g_unix_signal_add(SIGINT, +[](gpointer self) -> gboolean {
      static_cast<GtkBackend*>(self)->quit(0);
      return G_SOURCE_CONTINUE;
    }, this);
    post_to_main(std::move(on_ready));
    // A quit that arrived before this point has already set the flag. Running the loop here would
    // start it afresh and wait for a second quit.
    if (!quit_requested_) g_main_loop_run(loop_);
    close_main_posts();
    // The tray takes its image file with it; the process may end without destroying the backend.
    trays_.clear();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    // The Exit event carries the code given to the first quit.
    if (sink_ != nullptr) sink_->run_event(RunEvent{RunEventKind::Exit, false, exit_code_});
    return exit_code_;
  }

  bool post(std::function<void()> task) override { return post_to_main(std::move(task)); }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void quit(int code) override {
    // Only the first quit counts: quit(0) followed by quit(3) ends with code 0, and ExitRequested
    // is raised only once.
    if (quit_requested_) return;
    quit_requested_ = true;
    exit_code_ = code;
    if (sink_ != nullptr) sink_->run_event(RunEvent{RunEventKind::ExitRequested, false, code});
    // Before run has made the loop, only the flag and the code are recorded; run then sees the
    // flag and skips the loop.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  // A fresh process in place of this one, on the same program; the lock and the socket of the
  // single-instance guard close with the exec, so the new process is the first instance again.
  void restart() override {
    // Flushed by hand, because exec replaces the process without flushing the streams.
    std::cout.flush();
    std::cerr.flush();
    // /proc/self/cmdline holds the arguments separated by NUL bytes. Only the first is kept, so
    // the new process starts with argv[0] alone and no further arguments.
    const auto all = split_cmdline(read_self_cmdline());
    const std::string program = all.empty() ? std::string("/proc/self/exe") : all.front();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    // Never the old program in its place: after an update its tree is gone.
    const std::string path = executable_.empty() ? std::string("/proc/self/exe") : executable_.string();
    ::execv(path.c_str(), argv.data());
    // Reached only when execv returned, which it does only on failure.
    fatal("the restart failed: " + path + " could not be run: " + g_strerror(errno));
  }

  void fatal(const std::string& message) override {
    std::cout.flush();
    std::cerr << "tolvane: " << message << std::endl;
    // The process ends with status 101 without running destructors or atexit handlers, which is
    // why the streams are flushed first.
    std::_Exit(101);
  }

  // ------------------------------------------------------------ windows

  Result<void> create_window(const WindowSettings& settings) override {
    // Labels are unique: a second create with the same label fails and leaves the first window
    // untouched.
    if (!ensure_gtk()) return fail("cannot open the display");
    if (windows_.contains(settings.label)) return fail("a window with the label \"" + settings.label + "\" already exists");
    // The web context is set up once, on the first window, after the display is known to work.
    ensure_web_context();

    ViewSpec spec;
    spec.label = settings.label;
    spec.url = settings.url.href();
    spec.title = settings.title;
    spec.user_agent = settings.user_agent;
    // Sizes arrive as doubles and are rounded, so 1280.4 × 859.6 becomes 1280 × 860.
    if (settings.inner_size) spec.inner_size = {{logical(settings.inner_size->width), logical(settings.inner_size->height)}};
    if (settings.min_inner_size)
      spec.min_inner_size = {{logical(settings.min_inner_size->width), logical(settings.min_inner_size->height)}};
    spec.center = settings.center;
    spec.visible = settings.visible;
    spec.overlay_title_bar = settings.title_bar_style == TitleBarStyle::Overlay;
    spec.hidden_title = settings.hidden_title;
    spec.tabbing_identifier = settings.tabbing_identifier;
    if (sink_ != nullptr) {
      const ShellSetup& setup = sink_->app().setup();
      // Page scripts are injected only when the setup enables the global bridge.
      if (setup.settings.global_bridge) spec.page_scripts = setup.page_scripts;
    }
    for (const auto& s : settings.init_scripts) spec.init_scripts.push_back({s.source, s.main_frame_only});

    auto record = std::make_unique<WebviewWindow>(spec, hooks_for(settings));
    // The menu's button and keys go onto the new window before it is stored; later set_app_menu
    // calls reach it through windows_.
    if (app_menu_) app_menu_->attach(record->window(), record->title_bar());
    windows_.emplace(settings.label, std::move(record));
    return {};
  }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    // windows_ is ordered by label, so the labels come out sorted.
    for (const auto& [label, _] : windows_) out.push_back(label);
    return out;
  }
  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  Result<bool> is_focused(std::string_view label) override {
    return with(label, [](WebviewWindow& w) { return w.is_focused(); });
  }
  Result<bool> is_visible(std::string_view label) override {
    return with(label, [](WebviewWindow& w) { return w.is_visible(); });
  }
  Result<bool> is_minimized(std::string_view label) override {
    return with(label, [](WebviewWindow& w) { return w.is_minimized(); });
  }
  Result<bool> is_maximized(std::string_view label) override {
    return with(label, [](WebviewWindow& w) { return w.is_maximized(); });
  }
  Result<std::string> title(std::string_view label) override {
    return with(label, [](WebviewWindow& w) { return w.title(); });
  }
  Result<url::Url> url(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return missing(label);
    // A URI that does not parse gives an error rather than an empty URL.
    auto parsed = url::parse(w->uri());
    if (!parsed) return fail("the window \"" + std::string(label) + "\" shows no page");
    return *parsed;
  }
  Result<void> show(std::string_view label) override { return act(label, [](WebviewWindow& w) { w.show(); }); }
  Result<void> hide(std::string_view label) override {
    return act(label, [this](WebviewWindow& w) {
      w.hide();
      // A tab that left its group has a window of its own now, with the menu.
      if (app_menu_) app_menu_->attach(w.window(), w.title_bar());
    });
  }
  Result<void> minimize(std::string_view label) override { return act(label, [](WebviewWindow& w) { w.minimize(); }); }
  Result<void> unminimize(std::string_view label) override {
    return act(label, [](WebviewWindow& w) { w.unminimize(); });
  }
  Result<void> set_focus(std::string_view label, HiddenWindow hidden) override {
    return act(label, [hidden](WebviewWindow& w) {
      // Presenting maps the window: a hidden one that must stay hidden gets no focus at all. A
      // tab behind another in a shown window is not hidden: focusing selects it.
      GtkWindow* window = w.window();
      const bool shown = window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
      if (hidden == HiddenWindow::KeepHidden && !shown) return;
      w.focus();
    });
  }
  Result<void> set_title(std::string_view label, const std::string& title) override {
    return act(label, [&](WebviewWindow& w) { w.set_title(title); });
  }
  Result<void> close(std::string_view label) override {
    // This only asks for a close. The close_requested hook lets the core prevent it, and the
    // record is removed in the destroyed hook.
    return act(label, [](WebviewWindow& w) { w.request_close(); });
  }
  Result<void> toggle_maximize(std::string_view label) override {
    return act(label, [](WebviewWindow& w) { w.toggle_maximize(); });
  }
  Result<void> start_dragging(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return missing(label);
    auto started = w->start_dragging();
    if (!started) return fail(started.error());
    return {};
  }
  Result<void> eval(std::string_view label, const std::string& script) override {
    return act(label, [&](WebviewWindow& w) { w.eval(script); });
  }
  Result<void> load_url(std::string_view label, const url::Url& url) override {
    return act(label, [&](WebviewWindow& w) { w.load(url.href()); });
  }

  // ------------------------------------------------------------ native windows and tabs

  Result<NativeMeasures> native_measures(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return missing(label);
    // A window whose tab group is gone counts as gone here, even though its record is still in
    // windows_.
    if (w->group() == nullptr) return fail("the window \"" + std::string(label) + "\" is gone");
    return measure(*w);
  }

  Result<void> add_tabbed_window(std::string_view parent, std::string_view child, TabPlacement placement) override {
    auto* p = find(parent);
    if (p == nullptr) return missing(parent);
    auto* c = find(child);
    if (c == nullptr) return missing(child);
    // The child joins the parent's tab group, with TabPlacement::Above passed as true. A refusal
    // from join comes back as the error text.
    auto joined = c->join(*p, placement == TabPlacement::Above);
    if (!joined) return fail(joined.error());
    return {};
  }

  Result<void> make_key_and_order_front(std::string_view label) override {
    return act(label, [](WebviewWindow& w) { w.bring_to_front(); });
  }

  // ------------------------------------------------------------ components

  Result<void> open_url(const std::string& url) override {
    // Inside a navigation hook, URLs are only recorded, and the navigation verdict launches them
    // afterwards. Outside a hook they open at once.
    if (held_opens_ != nullptr) {
      held_opens_->push_back(url);
      return {};
    }
    return launch(url);
  }

  Result<void> launch(const std::string& url) {
    g_autoptr(GError) error = nullptr;
    // The error uses GLib's message when it gave one, or else a message naming the URL.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
      return fail(error != nullptr ? error->message : "no application opens " + url);
    return {};
  }

  void show_message(const MessageDialog& dialog, std::function<void(bool)> answer) override {
    // Without a display, the answer is no and is given at once.
    if (!ensure_gtk()) {
      answer(false);
      return;
    }
    // No parent window: a dialog stands by itself and outlives any window (a closed tab must not
    // take an unanswered question with it).
    GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(dialog.kind),
                                            dialog.buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                            dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    // A dialog with the button pair starts with no buttons and adds them here; without the pair it
    // has a single OK.
    if (dialog.buttons) {
      // The second button of the pair cancels and the first accepts; Enter chooses the accepting
      // one.
      gtk_dialog_add_button(GTK_DIALOG(box), dialog.buttons->second.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(box), dialog.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
    }
    // The answer goes with the dialog: a response, or the dialog being destroyed unanswered.
    struct Pending {
      std::function<void(bool)> answer;
      void give(bool value) {
        if (auto f = std::exchange(answer, nullptr)) f(value);
      }
      ~Pending() { give(false); }
    };
    auto* pending = new Pending{std::move(answer)};
    // The destroy notify deletes Pending when the handler is disconnected, which destroying the
    // dialog does. So a dialog destroyed without a response still answers false.
    g_signal_connect_data(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                            // OK counts as yes, so the single-button dialog answers true. Any
                            // other response answers false.
                            static_cast<Pending*>(data)->give(response == GTK_RESPONSE_ACCEPT ||
                                                              response == GTK_RESPONSE_OK);
                            gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
                          GConnectFlags(0));
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    gtk_window_present(GTK_WINDOW(box));
  }

  std::vector<std::string> launch_args() override { return own_launch_args(); }

  Result<bool> acquire_single_instance(const std::string& identifier, const std::vector<std::string>& links,
                                       std::function<bool(std::vector<std::string>, std::string)> on_second) override {
    // Failures to find the instance directory, to claim the lock or to listen are returned as
    // errors. A plain false means another instance is the first.
    auto dir = instance_dir(identifier);
    if (!dir) return fail(dir.error());
    // Started by the launcher, which took the lock already; else as any launch.
    Fd lock = adopt_inherited_lock(*dir);
    if (!lock) {
      auto claimed = claim(*dir, links, HAND_OVER_PATIENCE);
      if (!claimed) return fail(claimed.error());
      // claim reported that this process is not the first, so acquisition answers false and
      // nothing listens.
      if (!claimed->first()) return false;
      lock = std::move(claimed->lock);
    }
    auto listener = listen_instance(*dir, std::move(lock), [on_second = std::move(on_second)](std::vector<std::string> got) {
      // Links from a later launch reach on_second with an empty second argument. With no callback
      // set, the answer is false.
      return on_second && on_second(std::move(got), std::string());
    });
    if (!listener) return fail(listener.error());
    // Kept in instance_, which holds the listener for as long as the backend lives.
    instance_ = std::move(*listener);
    return true;
  }

  std::filesystem::path temp_dir() override { return g_get_tmp_dir(); }

  // ------------------------------------------------------------ menus and the tray

  Result<void> set_app_menu(const Menu& menu) override {
    if (!ensure_gtk()) return fail("cannot open the display");
    // The new menu is built first, so if building fails the old menu stays attached.
    auto made = AppMenu::make(menu, chooser());
    if (!made) return std::unexpected(made.error());
    app_menu_.reset();  // takes the old menu's button and keys off every window
    app_menu_ = std::move(*made);
    for (const auto& [_, w] : windows_) app_menu_->attach(w->window(), w->title_bar());
    return {};
  }

  Result<void> create_tray(const TrayIcon& tray) override {
    if (!ensure_gtk()) return fail("cannot open the display");
    // Tray ids must be unique among the trays made by this backend.
    for (const auto& t : trays_) {
      if (t->id() == tray.id) return fail("a tray icon with the id \"" + tray.id + "\" exists already");
    }
    auto made = Tray::make(tray, chooser());
    if (!made) return std::unexpected(made.error());
    trays_.push_back(std::move(*made));
    return {};
  }

  Result<void> toggle_fullscreen(std::string_view label) override {
    return act(label, [](WebviewWindow& w) {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window()));
      // A window that is not yet realized has no GdkWindow and counts as not fullscreen, so
      // toggling asks for fullscreen.
      const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      if (full) {
        gtk_window_unfullscreen(w.window());
      } else {
        gtk_window_fullscreen(w.window());
      }
    });
  }

  Result<void> edit(std::string_view label, PredefinedKind command) override {
    const char* name = nullptr;
    switch (command) {
      case PredefinedKind::Undo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
      case PredefinedKind::Redo: name = WEBKIT_EDITING_COMMAND_REDO; break;
      case PredefinedKind::Cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
      case PredefinedKind::Copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
      case PredefinedKind::Paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
      case PredefinedKind::SelectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
      // Other predefined kinds have no WebKit editing command and fail before the label is even
      // looked up.
      default: return fail("not an editing command");
    }
    // The command is executed on the window's web view, which acts on the page's current selection
    // or focus.
    return act(label, [name](WebviewWindow& w) { webkit_web_view_execute_editing_command(w.view(), name); });
  }

  void show_about(const AboutMetadata& about) override {
    if (!ensure_gtk()) return;
    GtkWindow* parent = nullptr;
    // If several windows report focus, the last in label order wins; with none, the dialog has no
    // parent.
    for (const auto& [_, w] : windows_) {
      if (w->is_focused()) parent = w->window();
    }
    // An empty website label is passed as NULL for that property.
    gtk_show_about_dialog(parent, "program-name", about.name.c_str(), "version", about.version.c_str(), "copyright",
                          about.copyright.c_str(), "website", about.website.c_str(), "website-label",
                          about.website_label.empty() ? nullptr : about.website_label.c_str(), nullptr);
  }

 private:
  WebviewWindow* find(std::string_view label) const {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  static std::string read_self_cmdline() {
    g_autofree gchar* contents = nullptr;
    gsize length = 0;
    // A read failure gives an empty string, and restart then uses /proc/self/exe as the program
    // name.
    if (!g_file_get_contents("/proc/self/cmdline", &contents, &length, nullptr)) return {};
    // The length is passed so the NUL separators stay in the string.
    return std::string(contents, length);
  }

  bool ensure_gtk() {
    if (gtk_ready_) return true;
    // Initialization is tried only once: after a failure, every later call fails without trying
    // again.
    if (gtk_failed_) return false;
    if (!gtk_init_check(nullptr, nullptr)) {
      gtk_failed_ = true;
      return false;
    }
    // hdy_init runs only after GTK itself initialized.
    hdy_init();
    gtk_ready_ = true;
    return true;
  }

  void ensure_web_context() {
    if (web_context_ready_) return;
    // Set before the work, so the context is made once whatever follows.
    web_context_ready_ = true;
    BackendSink* sink = sink_;
    // The sink pointer is copied at this moment. Assets are asked of that sink for the context's
    // whole life, and a null sink serves none.
    init_web_context([sink](std::string_view key) -> std::optional<std::string> {
      if (sink == nullptr) return std::nullopt;
      return sink->asset(key);
    });
    if (sink_ != nullptr) {
      const ShellSetup& setup = sink_->app().setup();
      // The app icon is preferred, or else the default window icon; an icon whose data does not
      // match its size sets nothing.
      if (GdkPixbuf* icon = icon_pixbuf(setup.app_icon ? *setup.app_icon : setup.default_window_icon)) {
        gtk_window_set_default_icon(icon);
        // GTK holds its own reference to the default icon, so this one is dropped.
        g_object_unref(icon);
      }
    }
  }

  static Error missing_error(std::string_view label) {
    return Error{"no window with the label \"" + std::string(label) + "\""};
  }
  static std::unexpected<Error> missing(std::string_view label) { return std::unexpected(missing_error(label)); }

  // Runs f on the labelled window and wraps its value; a missing label gives the "no window" error
  // instead. act below does the same for functions that return nothing.
  template <class F>
  auto with(std::string_view label, F f) -> Result<decltype(f(std::declval<WebviewWindow&>()))> {
    auto* w = find(label);
    if (w == nullptr) return missing(label);
    return f(*w);
  }
  template <class F>
  Result<void> act(std::string_view label, F f) {
    auto* w = find(label);
    if (w == nullptr) return missing(label);
    f(*w);
    return {};
  }

  // The core's handle is looked up each time an event fires, so an event for a window the core no
  // longer knows is skipped.
  std::optional<Window> handle(const std::string& label) {
    if (sink_ == nullptr) return std::nullopt;
    return sink_->app().get_webview_window(label);
  }

  // Menu choices go to the core, which raises events or performs the predefined action.
  MenuChoice chooser() {
    // The callback captures this, so it must not outlive the backend.
    return [this](const MenuItem& item) {
      if (sink_ != nullptr) sink_->menu_item_chosen(item);
    };
  }

  // Builds the hooks for one window, each capturing the label by value. Hooks whose settings
  // callback is absent stay empty, while the bridge, close, event and destroyed hooks are set
  // every time.
  ViewHooks hooks_for(const WindowSettings& settings) {
    ViewHooks hooks;
    const std::string label = settings.label;
    if (settings.on_navigation) {
      // What the hook hands to the URL opener is held back and becomes the verdict's route: it
      // runs only once the top frame is known to be the one that navigates.
      hooks.navigation = [this, hook = settings.on_navigation](const std::string& uri) {
        auto parsed = url::parse(uri);
        // A URI that does not parse is refused, with no route.
        if (!parsed) return NavigationVerdict{false, nullptr};
        std::vector<std::string> opened;
        // held_opens_ points at this local only while the hook runs, so open_url calls from inside
        // the hook land here.
        held_opens_ = &opened;
        const bool allow = hook(*parsed);
        held_opens_ = nullptr;
        // The verdict's route owns the held URLs and launches each one, ignoring launch errors.
        return NavigationVerdict{allow, [this, opened = std::move(opened)] {
                                   for (const auto& target : opened) (void)launch(target);
                                 }};
      };
    }
    if (settings.on_new_window) {
      hooks.new_window = [hook = settings.on_new_window](const std::string& uri) {
        auto parsed = url::parse(uri);
        // Default features are passed, and the hook's result is ignored.
        if (parsed) (void)hook(*parsed, NewWindowFeatures{});
      };
    }
    if (settings.on_download) {
      hooks.download_started = [this, label, hook = settings.on_download](const std::string& uri,
                                                                          std::string& destination) {
        auto window = handle(label);
        auto parsed = url::parse(uri);
        // Without a handle or a URI that parses, the download goes ahead to the destination it
        // came with.
        if (!window || !parsed) return true;
        DownloadEvent event{DownloadKind::Started, *parsed, destination, std::nullopt, false};
        const bool allow = hook(*window, event);
        // The hook may change event.destination, and the new path is written back into the
        // caller's string.
        destination = event.destination.string();
        return allow;
      };
      hooks.download_finished = [this, label, hook = settings.on_download](
                                    const std::string& uri, std::optional<std::string> path, bool success) {
        auto window = handle(label);
        auto parsed = url::parse(uri);
        if (!window || !parsed) return;
        DownloadEvent event{DownloadKind::Finished, *parsed, {}, std::nullopt, success};
        // A finished download carries a path only when one was given.
        if (path) event.path = std::filesystem::path(*path);
        (void)hook(*window, event);
      };
    }
    if (settings.on_page_load) {
      hooks.page_load = [this, label, hook = settings.on_page_load](bool finished, const std::string& uri) {
        auto window = handle(label);
        auto parsed = url::parse(uri);
        if (!window || !parsed) return;
        hook(*window, PageLoadEvent{finished ? PageLoadKind::Finished : PageLoadKind::Started, *parsed});
      };
    }
    if (settings.on_title_change) {
      hooks.title = [this, label, hook = settings.on_title_change](const std::string& title) {
        if (auto window = handle(label)) hook(*window, title);
      };
    }
    // The calling page's origin, parsed once per page URL rather than for every call (main thread).
    auto last_page = std::make_shared<std::pair<std::string, CallOrigin>>();
    hooks.bridge = [this, label, last_page](BridgeMessage message, std::function<void(BridgeAnswer)> reply) {
      if (sink_ == nullptr) {
        reply(std::unexpected(std::string("no command bridge")));
        return;
      }
      // The origin is reparsed when the page URL changes, or when the previous parse failed, so a
      // failed parse is retried on the next call.
      if (last_page->first != message.page_url || !last_page->second.page_url) {
        CallOrigin origin;
        if (auto page = url::parse(message.page_url)) {
          // A page counts as local when asset_key recognizes its scheme, host and path.
          origin.local = asset_key(page->scheme, page->host.value_or(""), page->pathname()).has_value();
          origin.page_url = std::move(*page);
        }
        *last_page = {std::move(message.page_url), std::move(origin)};
      }
      IpcCall call;
      call.window_label = label;
      // The window and its single webview share one label.
      call.webview_label = label;
      call.origin = last_page->second;
      call.command_key = std::move(message.command);
      call.args_text = std::move(message.args_text);
      call.respond = std::move(reply);
      // The reply travels with the call, and the core answers through respond.
      sink_->ipc(std::move(call));
    };
    hooks.close_requested = [this, label] {
      // Without a sink, nothing prevents the close.
      if (sink_ == nullptr) return false;
      WindowEvent event(WindowEventKind::CloseRequested);
      sink_->window_event(label, event);
      // True means the core prevented the close.
      return event.close_prevented();
    };
    hooks.event = [this, label](ViewEvent e) {
      if (sink_ == nullptr) return;
      // Each ViewEvent maps to the window event of the same name.
      WindowEventKind kind = WindowEventKind::Focused;
      switch (e) {
        case ViewEvent::Focused:
          kind = WindowEventKind::Focused;
          break;
        case ViewEvent::Unfocused:
          kind = WindowEventKind::Unfocused;
          break;
        case ViewEvent::Resized:
          kind = WindowEventKind::Resized;
          break;
        case ViewEvent::Moved:
          kind = WindowEventKind::Moved;
          break;
      }
      sink_->window_event(label, WindowEvent(kind));
    };
    hooks.destroyed = [this, label] {
      // The record goes first, so that the handlers see the window as gone.
      windows_.erase(label);
      if (sink_ != nullptr) sink_->window_event(label, WindowEvent(WindowEventKind::Destroyed));
    };
    return hooks;
  }

  // Read by every hook and callback when it fires, not when it is built.
  BackendSink* sink_ = nullptr;
  // Set on the main thread while a navigation hook runs: the URLs it hands to the opener.
  static inline thread_local std::vector<std::string>* held_opens_ = nullptr;
  // Set in the constructor and reset by run to the thread that runs the loop.
  std::thread::id main_thread_;
  std::filesystem::path executable_;  // the running program's path at start
  GMainLoop* loop_ = nullptr;
  // Set by the first quit and reset by run; it keeps quit from acting twice and run from starting
  // a loop after a quit.
  bool quit_requested_ = false;
  int exit_code_ = 0;
  bool gtk_ready_ = false;
  bool gtk_failed_ = false;
  bool web_context_ready_ = false;
  // Owns each window record. The destroyed hook erases a record, which destroys its WebviewWindow.
  std::map<std::string, std::unique_ptr<WebviewWindow>, std::less<>> windows_;
  std::unique_ptr<InstanceListener> instance_;
  std::unique_ptr<AppMenu> app_menu_;
  std::vector<std::unique_ptr<Tray>> trays_;
};

}  // namespace

// Each call makes a separate, independent backend.
std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace tolvane::shell::gtk

namespace tolvane::shell {
// The shell's default backend is the GTK one.
std::unique_ptr<Backend> make_default_backend() { return gtk::make_gtk_backend(); }
}  // namespace tolvane::shell
