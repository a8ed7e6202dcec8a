// The window shell as the application sees it: the builder, the application and window handles,
// web-view window settings and hooks, plugins and the command bridge, events, managed state,
// main-thread dispatch and the components (single-instance guard, deep links, dialogs, updater,
// URL opener). Backend-neutral: the GTK backend and the headless backend implement backend.hpp.
#pragma once

#include <tolvane/shell/runtime.hpp>
#include <tolvane/shell/setup.hpp>
#include <tolvane/url.hpp>

#include <nlohmann/json.hpp>

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace tolvane::shell {

// What the shell reads and passes on: a page's arguments, settings, an update's manifest. Objects are
// sorted trees, so reading n members costs n log n, however the text was made.
using Json = nlohmann::json;
// An answer to a page as the program builds it: objects print their members in the order they were
// added, since some answers have a fixed form (a push registration record).
using AnswerJson = nlohmann::ordered_json;

struct Error {
  std::string message;
};
template <class T = void>
using Result = std::expected<T, Error>;
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

class App;
class Window;
class Backend;
namespace detail {
class AppCore;
struct Access;
}

// ---------------------------------------------------------------- windows

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

enum class TitleBarStyle { Visible, Overlay };  // Overlay: page drawn under a transparent title bar

enum class PageLoadKind { Started, Finished };
struct PageLoadEvent {
  PageLoadKind kind;
  url::Url url;
};

enum class DownloadKind { Started, Finished };
struct DownloadEvent {
  DownloadKind kind;
  url::Url url;
  std::filesystem::path destination;         // Started: proposed by the web view; a hook may change it
  std::optional<std::filesystem::path> path;  // Finished: where the file was saved, if anywhere
  bool success = false;                       // Finished
};

struct NewWindowFeatures {
  std::optional<Size> size;
};
enum class NewWindowResponse { Allow, Deny };

struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

using NavigationHook = std::function<bool(const url::Url&)>;  // true: allow
using DownloadHook = std::function<bool(const Window&, DownloadEvent&)>;  // true: allow
using PageLoadHook = std::function<void(const Window&, const PageLoadEvent&)>;
using TitleChangeHook = std::function<void(const Window&, const std::string&)>;
using NewWindowHook = std::function<NewWindowResponse(const url::Url&, const NewWindowFeatures&)>;

// Every setting of a web-view window. Unset hooks keep the shell's defaults: navigations and
// downloads allowed, new-window requests denied.
struct WindowSettings {
  std::string label;
  url::Url url;  // remote content, loaded directly
  std::string title;
  std::optional<std::string> user_agent;
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  bool center = false;
  bool visible = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<std::string> tabbing_identifier;
  std::vector<InitScript> init_scripts;
  NavigationHook on_navigation;
  DownloadHook on_download;
  PageLoadHook on_page_load;
  TitleChangeHook on_title_change;
  NewWindowHook on_new_window;
};

// How a focus message treats a hidden window. On the desktop, focusing a window shows it
// (GTK's present maps it); `KeepHidden` focuses a shown window and leaves a hidden one as it is.
enum class HiddenWindow { Show, KeepHidden };

// A rectangle in points (logical pixels).
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Where a window joins another window's tab group: right after or right before that window's tab.
enum class TabPlacement { Below = -1, Above = 1 };

// The native window that shows a web-view window: while the window is a tab of a group, the window
// of that group. What the platform layer (platform/macos) builds on. Every operation may be called
// from any thread and is carried out on the main thread; each fails once the window is gone.
class NativeWindow {
 public:
  NativeWindow(std::weak_ptr<detail::AppCore> core, std::string label);

  const std::string& label() const { return label_; }
  // The whole window on the screen.
  Result<Rect> frame() const;
  // The part of the frame that the title bar and the tab bar do not cover; they share the bottom
  // edge, since the page is drawn under both.
  Result<Rect> content_layout_rect() const;
  // Joins `child` to this window's tab group, next to this window's tab; the child's tab is not
  // selected by this.
  Result<void> add_tabbed_window(const NativeWindow& child, TabPlacement placement) const;
  // Shows the window, selects its tab and makes it the focused window.
  Result<void> make_key_and_order_front() const;

 private:
  std::weak_ptr<detail::AppCore> core_;
  std::string label_;
};

// A cheap, copyable handle of one web-view window. Every operation may be called from any thread;
// it is carried out on the main thread (waiting for the answer off the main thread) and fails once
// the window is gone or the event loop has ended.
class Window {
 public:
  Window(std::weak_ptr<detail::AppCore> core, std::string label);

  const std::string& label() const { return label_; }
  App app() const;

  Result<bool> is_focused() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<std::string> title() const;
  Result<url::Url> url() const;

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> minimize() const;
  Result<void> unminimize() const;
  Result<void> set_focus(HiddenWindow hidden = HiddenWindow::Show) const;
  Result<void> set_title(std::string title) const;
  Result<void> close() const;
  Result<void> toggle_maximize() const;
  Result<void> start_dragging() const;
  // Hands the script to the web view; its outcome is not awaited.
  Result<void> eval(std::string script) const;
  // The native window that shows this one; fails when the backend has none.
  Result<NativeWindow> native() const;
  // Loads the URL in the web view's top frame, as the user would by typing it.
  Result<void> load_url(const url::Url& url) const;

 private:
  std::weak_ptr<detail::AppCore> core_;
  std::string label_;
};

// Builds a web-view window; the setters follow the order in which the application applies them.
class WindowBuilder {
 public:
  WindowBuilder(App app, std::string label, url::Url url);

  WindowBuilder& title(std::string value);
  WindowBuilder& user_agent(std::string value);
  WindowBuilder& on_navigation(NavigationHook hook);
  WindowBuilder& on_download(DownloadHook hook);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& center();
  WindowBuilder& on_page_load(PageLoadHook hook);
  WindowBuilder& on_document_title_changed(TitleChangeHook hook);
  WindowBuilder& on_new_window(NewWindowHook hook);
  WindowBuilder& title_bar_style(TitleBarStyle style);
  WindowBuilder& hidden_title(bool hidden);
  WindowBuilder& tabbing_identifier(std::string identifier);
  WindowBuilder& initialization_script_for_main_only(std::string source, bool main_frame_only = true);
  WindowBuilder& visible(bool value);

  const WindowSettings& settings() const { return settings_; }
  // Creates the window on the main thread; fails when the label exists already.
  Result<Window> build();

 private:
  std::weak_ptr<detail::AppCore> core_;
  WindowSettings settings_;
};

// ---------------------------------------------------------------- events

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays open.
  void prevent_close() const { *close_prevented_ = true; }
  bool close_prevented() const { return *close_prevented_; }

 private:
  WindowEventKind kind_;
  std::shared_ptr<bool> close_prevented_ = std::make_shared<bool>(false);
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  bool has_visible_windows = false;  // Reopen
  std::optional<int> exit_code;      // ExitRequested, Exit
};

struct MenuEvent {
  std::string id;
};

// ---------------------------------------------------------------- plugins and the command bridge

// Answers one command call exactly once, from any thread; later answers are ignored.
class Responder {
 public:
  using Answer = std::expected<AnswerJson, std::string>;
  explicit Responder(std::function<void(Answer)> deliver);
  void resolve(AnswerJson value) const;
  void reject(std::string error) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One command call that passed the access check, addressed to a plugin.
class Invoke {
 public:
  Invoke(App app, Window window, std::string plugin, std::string command, Json args, Responder responder);

  App app() const;
  const Window& window() const { return window_; }
  const std::string& plugin() const { return plugin_; }
  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }
  const Responder& responder() const { return responder_; }

  // The shell's argument conversion: a missing key or a value of another JSON type gives the
  // shell's argument error text, naming the command and the key.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  Window window_;
  std::string plugin_;
  std::string command_;
  Json args_;
  Responder responder_;
};

// The argument error text, for a key that is missing or not of the expected JSON type.
std::string argument_error(std::string_view command, std::string_view key, std::string_view expected,
                           const Json* got);

using PluginSetup = std::function<Result<void>(App&, const Json& settings)>;
// Returns true when the plugin handled the call (and will answer it through its responder).
using CommandHandler = std::function<bool(const Invoke&)>;

struct Plugin {
  std::string name;
  PluginSetup setup;           // empty: nothing to set up
  CommandHandler on_command;   // empty: every call is not handled
};

class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name);
  PluginBuilder& setup(PluginSetup hook);
  PluginBuilder& on_command(CommandHandler handler);
  Plugin build();

 private:
  Plugin plugin_;
};

// ---------------------------------------------------------------- the application

using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
using MenuEventHandler = std::function<void(App&, const MenuEvent&)>;

// A cheap, copyable handle of the running application, usable from any thread.
class App {
 public:
  explicit App(std::weak_ptr<detail::AppCore> core);

  // Managed state by type. manage() is false when a value of that type is managed already;
  // state() answers nullptr when none is.
  template <class T>
  bool manage(std::shared_ptr<T> value) const;
  template <class T>
  std::shared_ptr<T> state() const;

  std::vector<Window> webview_windows() const;  // in no defined order
  std::optional<Window> get_webview_window(std::string_view label) const;

  // At once on the main thread, posted otherwise; fails once the event loop has ended.
  Result<void> run_on_main_thread(std::function<void()> task) const;
  bool is_main_thread() const;

  Runtime& runtime() const;
  bool spawn(std::function<void()> task) const;

  Result<std::filesystem::path> temp_dir() const;
  const ShellSetup& setup() const;

  void on_menu_event(MenuEventHandler handler) const;

  void exit(int code) const;
  void restart() const;

  bool alive() const { return !core_.expired(); }

 private:
  friend class Window;
  friend class Invoke;
  friend struct detail::Access;
  std::shared_ptr<detail::AppCore> core() const;
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::weak_ptr<detail::AppCore> core_;
};

template <class T>
bool App::manage(std::shared_ptr<T> value) const {
  return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
}
template <class T>
std::shared_ptr<T> App::state() const {
  return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
}

// The built application. run() does not return: the process ends inside it.
class BuiltApp {
 public:
  BuiltApp(std::shared_ptr<detail::AppCore> core);
  App handle() const;
  [[noreturn]] void run(RunEventHandler handler);
  // Runs the event loop on the calling thread and returns its exit code (the headless backend's
  // harness uses this; the process keeps running).
  int run_until_exit(RunEventHandler handler);

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();
  // Components and plugins, in registration order; their setup runs in that order in build().
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  // The async runtime's workers and clock (tests choose manual time).
  Builder& runtime_options(RuntimeOptions options);
  // Runs every plugin's setup with its settings (plugin_settings[name], or null).
  Result<BuiltApp> build(ShellSetup setup, std::unique_ptr<Backend> backend);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  std::vector<WindowEventHandler> window_handlers_;
  RuntimeOptions runtime_options_;
};

// ---------------------------------------------------------------- components

using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// Single-instance guard per application identifier and user: a second launch hands its deep
// links (of the deep-link receiver's schemes) to the running instance and ends with status 0
// during build(); one that could not fails the build. The running instance delivers a later
// launch on the main thread once the setup hook has run: the deep-link event, then `on_second`.
Plugin single_instance(SecondInstanceHandler on_second);

// Deep-link receiver for the schemes of the "deep-link" plugin settings.
Plugin deep_link();
// The URLs of the configured schemes among the first launch's arguments; nullopt when none.
Result<std::optional<std::vector<url::Url>>> deep_link_current(const App& app);
// Later launches' URLs arrive as one event whose payload is a JSON list of URL texts.
void on_deep_link_open(const App& app, std::function<void(const std::string& payload)> handler);

enum class MessageKind { Info, Warning, Error };
struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  // Two custom labels (accept, cancel); none: one OK button.
  std::optional<std::pair<std::string, std::string>> buttons;
};
Plugin dialog();
// Never blocks the caller; `answer` is called exactly once: true for the accepting button,
// false for the cancelling one or when the dialog is closed.
void show_message(const App& app, MessageDialog dialog, std::function<void(bool)> answer);

// The update service's settings ("endpoints", "pubkey" of the "updater" plugin settings),
// managed as state by its setup.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};
Plugin updater();

struct OpenerOptions {
  bool intercept_links = true;
};
Plugin opener(OpenerOptions options);
// Hands the text to the desktop's default handler.
Result<void> open_url(const App& app, std::string_view url);

}  // namespace tolvane::shell

#include <tolvane/shell/detail/invoke_impl.hpp>
