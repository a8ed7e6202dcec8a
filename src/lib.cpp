/*
 * Builds and starts the application shell and creates its web-view windows. A configuration is
 * built on a dedicated thread with its own stack size. The shell builder gets the plugins and a
 * setup step, and the built app then runs with the run-event handler. The setup step installs
 * navigation state, deep-link routing, the quiet update check, menus, dock, tray and the main
 * window through a SetupHooks table handed in by the caller. Every window comes from app_window,
 * whose hooks pass navigations and new-window requests through the navigation rules and report
 * finished page loads on APP_HOST to the desktop and mac_window code.
 */
#include "lib.hpp"

#include "desktop.hpp"
#include "mac_dock.hpp"
#include "mac_window.hpp"
#include "startup.hpp"

#include "tolvane-auth/src/lib.hpp"
#include "tolvane-files/src/lib.hpp"
#include "tolvane-keyboard/src/lib.hpp"
#include "tolvane-push/src/lib.hpp"

#include <tolvane/build_settings.hpp>
#include <tolvane/config.hpp>
#include <tolvane/macos/pthread.hpp>
#include <tolvane/navigation.hpp>
#include <tolvane/utf8.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace tolvane_app_lib {

namespace nav = tolvane_navigation;
namespace settings = tolvane::settings;
using tolvane::url::Url;

std::string start_url() { return "https://" + std::string(settings::APP_HOST) + "/chat"; }

// ------------------------------------------------------------------ the title-bar script

namespace {

// The head stops right after "location.hostname !== ", so the host literal that
// make_mac_chrome_script inserts completes the comparison and the body opens with its closing
// parenthesis.
constexpr std::string_view MAC_CHROME_HEAD = R"js((function () {
  // Once per document, and only on the web app's own pages.
  if (window.__tolvaneMacChrome || location.hostname !== )js";

constexpr std::string_view MAC_CHROME_BODY = R"js() return;
  window.__tolvaneMacChrome = true;

  // Tells the web app that the native title bar lies over its top band. The root element may
  // not exist yet at document start, so this runs again once the document is parsed.
  function mark() {
    var root = document.documentElement;
    if (root && root.dataset.macChrome !== 'overlay') root.dataset.macChrome = 'overlay';
  }
  mark();
  document.addEventListener('DOMContentLoaded', mark);

  var TAGS = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY', 'VIDEO', 'IFRAME'];
  var ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option', 'slider', 'separator'];
  var CURSORS = ['pointer', 'col-resize', 'text'];

  // The band's height follows the inset the app publishes; 28 until it has done so.
  function bandHeight() {
    var root = document.documentElement;
    var height = root ? parseFloat(getComputedStyle(root).getPropertyValue('--mac-chrome-top')) : NaN;
    return isNaN(height) ? 28 : height;
  }

  // Presses on controls keep their own meaning, also inside shadow roots.
  function clickable(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (!(el instanceof HTMLElement)) continue;
      if (TAGS.indexOf(el.tagName) !== -1) return true;
      if (el.isContentEditable) return true;
      var tabindex = el.getAttribute('tabindex');
      if (tabindex !== null && tabindex !== '-1') return true;
      if (ROLES.indexOf(el.getAttribute('role')) !== -1) return true;
      if (CURSORS.indexOf(getComputedStyle(el).cursor) !== -1) return true;
    }
    return false;
  }

  function invoke(command) {
    var bridge = window.__tolvaneIpc;
    if (!bridge || typeof bridge.invoke !== 'function') return;
    var answer = bridge.invoke('plugin:window|' + command, {});
    // Fire and forget: a refused command must not surface as an unhandled rejection.
    if (answer && typeof answer.then === 'function') answer.then(null, function () {});
  }

  var pressX = -1;
  var pressY = -1;

  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !(event.clientY < bandHeight()) || clickable(event)) return;
    if (event.detail === 2) {
      // The zoom follows on this press's release, if the mouse stays put.
      pressX = event.clientX;
      pressY = event.clientY;
      return;
    }
    if (event.detail !== 1) return;
    event.preventDefault();
    invoke('start_dragging');
  }, true);

  document.addEventListener('mouseup', function (event) {
    if (event.button !== 0 || event.detail !== 2 || event.clientX !== pressX || event.clientY !== pressY) return;
    pressX = -1;
    pressY = -1;
    invoke('internal_toggle_maximize');
  }, true);
})();
)js";

std::string make_mac_chrome_script() {
  std::string script(MAC_CHROME_HEAD);
  // dump() renders the host as a double-quoted, escaped JSON string, which is also a valid
  // JavaScript string literal, so no host text can break out of the comparison.
  script += shell::Json(std::string(settings::APP_HOST)).dump();
  script += MAC_CHROME_BODY;
  return script;
}

}  // namespace

// Built once at static initialisation; every window gets this same text.
const std::string MAC_CHROME_SCRIPT = make_mac_chrome_script();

// ------------------------------------------------------------------ the web-view window

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  // Tab through carriage return, space, NEL, no-break space, ogham space mark, en quad through
  // hair space, line and paragraph separators, narrow no-break space, medium mathematical space
  // and ideographic space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims white space at both ends; a byte that is not UTF-8 counts as text, not as white space.
std::string_view trim_white_space(std::string_view text) {
  // begin starts past the end and end at zero, so text without any non-space scalar leaves begin
  // >= end and yields an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto scalar = tolvane::utf8::next_scalar(text, pos);
    // A byte that fails to decode is stepped over here and, through the next condition, counts as
    // text.
    if (!scalar) ++pos;
    // Example: "  ab \n" gives begin 2 at 'a' and end 4 after 'b'; the trailing space and newline
    // leave both unchanged, so the result is "ab".
    if (!scalar || !is_white_space(*scalar)) {
      begin = std::min(begin, start);
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace

std::string window_title_for(std::string_view page_title) {
  const std::string_view trimmed = trim_white_space(page_title);
  return trimmed.empty() ? std::string("Tolvane") : std::string(trimmed);
}

shell::Result<shell::Window> app_window(const shell::App& app, std::string label, const Url& url) {
  // The navigation and new-window hooks capture app by copy, so they outlive the caller's
  // reference.
  return shell::WindowBuilder(app, std::move(label), url)
      .title("Tolvane")
      .user_agent(nav::user_agent_for("macos", APP_VERSION))
      .on_navigation([app](const Url& target) { return decide_navigation(app, target); })
      .on_download(handle_download)
      .inner_size(1280, 860)
      .min_inner_size(900, 600)
      .center()
      .on_page_load(handle_page_load)
      .on_document_title_changed(handle_title_change)
      .on_new_window([app](const Url& target, const shell::NewWindowFeatures& features) {
        return handle_new_window(app, target, features);
      })
      .title_bar_style(shell::TitleBarStyle::Overlay)
      .hidden_title(true)
      .tabbing_identifier("tolvane")
      .initialization_script_for_main_only(MAC_CHROME_SCRIPT, true)
      .build();
}

bool decide_navigation(const shell::App& app, const Url& url) {
  const std::string text = url.href();
  // Checked before is_internal, so a URL matching both rules goes to the system opener and the web
  // view does not load it.
  if (nav::should_open_external(text)) {
    desktop::open_external(app, text);
    return false;
  }
  // true lets the web view load the URL; anything not internal is blocked without being opened.
  return nav::is_internal(text);
}

shell::NewWindowResponse handle_new_window(const shell::App& app, const Url& url, const shell::NewWindowFeatures&) {
  const std::string text = url.href();
  // Each of the three actions ends in Deny below; only the side effect differs.
  switch (nav::new_window_action(text)) {
    case nav::NewWindowAction::External:
      desktop::open_external(app, text);
      break;
    case nav::NewWindowAction::Tab:
      desktop::open_tab(app, text);
      break;
    case nav::NewWindowAction::Deny:
      break;
  }
  // The web view never makes a window of its own: tabs are ours.
  return shell::NewWindowResponse::Deny;
}

bool handle_download(const shell::Window&, shell::DownloadEvent&) {
  // Files go where the web view puts them by default.
  return true;
}

void handle_page_load(const shell::Window& window, const shell::PageLoadEvent& event) {
  if (event.kind != shell::PageLoadKind::Finished) return;
  // A URL without a host is ignored; the host must equal APP_HOST exactly, so a subdomain does not
  // count as the web app.
  if (!event.url.host || *event.url.host != settings::APP_HOST) return;
  // Marks the web app loaded and replays a pending path before mac_window sees the load.
  desktop::page_loaded(window.app());
  mac_window::page_loaded(window);
}

void handle_title_change(const shell::Window& window, const std::string& title) {
  (void)window.set_title(window_title_for(title));
}

// ------------------------------------------------------------------ event handlers

void handle_window_event_with(const shell::Window& window, const shell::WindowEvent& event, const SetupHooks& hooks) {
  // Every window's destruction reaches the hook, whatever its label.
  if (event.kind() == shell::WindowEventKind::Destroyed) {
    hooks.window_destroyed(window.app(), window.label());
    return;
  }
  // Only the main window is kept; any other window closes normally.
  if (event.kind() == shell::WindowEventKind::CloseRequested && window.label() == MAIN_LABEL) {
    // The main window only hides; the application keeps running.
    event.prevent_close();
    (void)window.hide();
  }
}

void handle_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  // Built on the first call and reused; make_builder does not use this function but passes its own
  // hooks to handle_window_event_with.
  static const SetupHooks hooks = default_setup_hooks();
  handle_window_event_with(window, event, hooks);
}

void handle_run_event(shell::App& app, const shell::RunEvent& event) {
  // A click on the dock icon brings the active window back, whether or not one is visible.
  if (event.kind == shell::RunEventKind::Reopen) desktop::focus(app);
}

void handle_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  // A second launch only brings this instance forward; its arguments are not routed.
  desktop::focus(app);
}

void handle_menu_event(shell::App& app, const shell::MenuEvent& event) { desktop::on_menu(app, event.id); }

void handle_dock_action(const shell::App& app, std::string_view id) { desktop::on_menu(app, id); }

void handle_open_urls(const shell::App& app, std::string_view payload) {
  const shell::Json list = shell::Json::parse(payload, nullptr, false);
  // A payload that does not parse to an array, including unparsable text, is dropped.
  if (!list.is_array()) return;
  std::vector<std::string> links;
  links.reserve(list.size());
  for (const auto& element : list) {
    if (!element.is_string()) return;
    auto parsed = tolvane::url::parse(element.get<std::string>());
    if (!parsed) return;  // one bad element drops the whole event
    links.push_back(parsed->href());
  }
  for (const auto& link : links) desktop::handle_deep_link(app, link);
}

void startup_update_task(const shell::App& app) { desktop::check_for_update(app, false); }

// ------------------------------------------------------------------ the setup step

SetupHooks default_setup_hooks() {
  return SetupHooks{
      .check_for_update = desktop::check_for_update,
      .build_menu = desktop::build_menu,
      .set_app_menu = desktop::set_app_menu,
      .install_dock = mac_dock::install,
      .build_tray = desktop::build_tray,
      .app_window = app_window,
      .start_ticker = mac_window::start_ticker,
      .window_destroyed = mac_window::window_destroyed,
  };
}

shell::Result<void> on_setup_with(shell::App& app, const SetupHooks& hooks) {
  // 1. Navigation state: nothing pending, not loaded.
  app.manage(std::make_shared<desktop::NavState>());

  // 2. Deep links opened while running.
  shell::on_deep_link_open(app, [app](const std::string& payload) { handle_open_urls(app, payload); });

  // 3. Deep links the application was launched with; their targets wait for the first page load.
  if (auto current = shell::deep_link_current(app); current && *current) {
    for (const Url& link : **current) desktop::handle_deep_link(app, link.href());
  }

  // 4. The quiet update check, in the background.
  (void)app.spawn([app, check = hooks.check_for_update] { check(app, false); });

  // 5. The application menu.
  auto menu = hooks.build_menu(app);
  // A menu failure ends setup here, so dock, tray and main window are not created.
  if (!menu) return std::unexpected(menu.error());
  if (auto installed = hooks.set_app_menu(app, std::move(*menu)); !installed) {
    return std::unexpected(installed.error());
  }

  // 6. The dock menu, which may only be made on the main thread.
  if (pthread_main_np() == 1) {
    hooks.install_dock([app](std::string id) { handle_dock_action(app, id); });
  }

  // 7. The tray icon.
  if (auto tray = hooks.build_tray(app); !tray) return std::unexpected(tray.error());

  // 8. Menu events of the application menu and the tray.
  app.on_menu_event(handle_menu_event);

  // 9. Leftovers of earlier runs.
  if (auto temp = app.temp_dir()) {
    // The error_code overload keeps remove_all from throwing; a missing directory or a failed
    // removal is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(*temp / DOWNLOADS_DIR, ignored);
  }

  // 10. and 11. The main window.
  auto url = tolvane::url::parse(start_url());
  // The start URL comes from constants, so a parse failure aborts the process.
  if (!url) fatal("Start-URL");
  if (auto window = hooks.app_window(app, std::string(MAIN_LABEL), *url); !window) {
    return std::unexpected(window.error());
  }

  // 12. The inset ticker.
  hooks.start_ticker(app);
  return {};
}

shell::Result<void> on_setup(shell::App& app) { return on_setup_with(app, default_setup_hooks()); }

// ------------------------------------------------------------------ start-up

std::vector<shell::Plugin> components_and_plugins() {
  std::vector<shell::Plugin> parts;
  parts.push_back(shell::single_instance(handle_second_instance));
  parts.push_back(shell::deep_link());
  parts.push_back(shell::dialog());
  parts.push_back(shell::updater());
  // Links are routed by the web views' hooks only, not by the opener's own click interception.
  parts.push_back(shell::opener(shell::OpenerOptions{.intercept_links = false}));
  parts.push_back(tolvane_keyboard::init());
  parts.push_back(tolvane_auth::init());
  parts.push_back(tolvane_files::init());
  parts.push_back(tolvane_push::init());
  return parts;
}

shell::Builder make_builder(SetupHooks hooks) {
  shell::Builder builder;
  for (auto& part : components_and_plugins()) builder.plugin(std::move(part));
  builder.setup([hooks](shell::App& app) {
    // From here on the platform's main thread is the event loop's thread (before, while the
    // application is built, the process's initial thread counts).
    tolvane::macos::set_main_thread_query([app] { return app.is_main_thread(); });
    return on_setup_with(app, hooks);
  });
  // Window events use the same hooks as the setup step.
  builder.on_window_event([hooks](const shell::Window& window, const shell::WindowEvent& event) {
    handle_window_event_with(window, event, hooks);
  });
  return builder;
}

namespace {

// Shared between the caller and the configuration thread. The caller reads result only after
// pthread_join, and the join orders the thread's writes before those reads. result stays empty
// until the thread assigns it.
struct ConfigJob {
  const ConfigBuilder* build = nullptr;
  shell::AssetTable assets;
  std::optional<std::expected<shell::ShellSetup, std::string>> result;
};

void* config_thread_main(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  // Named from inside, so the name is there before any work runs; it only helps debuggers.
  (void)pthread_setname_np(pthread_self(), CONFIG_THREAD_NAME);
  // Every exception is caught, so none leaves the thread's start function.
  try {
    job->result = (*job->build)(std::move(job->assets));
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unbekannter Fehler"));
  }
  return nullptr;
}

// Standard error gets one line, whatever the message holds.
std::string one_line(std::string_view text) {
  // Example: "a\r\nb" becomes "a  b", with one space for each replaced byte.
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

std::expected<shell::ShellSetup, ConfigThreadFailure> build_setup_on_thread(const ConfigBuilder& build,
                                                                             shell::AssetTable assets) {
  // job lives on this stack frame; the join below keeps it alive for the whole thread run.
  ConfigJob job{.build = &build, .assets = std::move(assets), .result = std::nullopt};
  pthread_attr_t attr;
  // pthread functions return the error number instead of setting errno, so rc itself goes to
  // strerror.
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(ConfigThreadFailure{.started = false, .message = std::strerror(rc)});
  }
  // A failed stack-size call skips pthread_create, but the attribute object is still destroyed.
  int rc = pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, config_thread_main, &job);
  pthread_attr_destroy(&attr);
  // started false means no thread ran; build_app aborts on this case.
  if (rc != 0) return std::unexpected(ConfigThreadFailure{.started = false, .message = std::strerror(rc)});
  pthread_join(thread, nullptr);
  // Covers a thread that finished without assigning a result.
  if (!job.result) {
    return std::unexpected(ConfigThreadFailure{.started = true, .message = "kein Ergebnis"});
  }
  if (!*job.result) {
    return std::unexpected(ConfigThreadFailure{.started = true, .message = std::move(job.result->error())});
  }
  return std::move(**job.result);
}

void fatal(std::string_view message) {
  const std::string line = std::string(message) + "\n";
  std::fputs(line.c_str(), stderr);
  // Flushed before abort, which need not flush output streams.
  std::fflush(stderr);
  std::abort();
}

shell::BuiltApp build_app(StartupDeps deps) {
  // The builder is made before the configuration, and its hooks are moved out of deps.
  shell::Builder builder = make_builder(std::move(deps.hooks));
  if (deps.runtime) builder.runtime_options(*deps.runtime);

  auto setup = build_setup_on_thread(deps.build_setup, tolvane_config::make_asset_table());
  if (!setup) {
    if (!setup.error().started) {
      // A thread that could not be created aborts with the full message.
      fatal("Thread für die Start-Konfiguration konnte nicht erstellt werden: " + setup.error().message);
    }
    const std::string line =
        "Start-Konfiguration konnte nicht erstellt werden: " + one_line(setup.error().message) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors, so standard error is flushed by hand
    // just before it.
    std::_Exit(101);
  }

  // The backend is made only once the configuration has succeeded.
  auto built = builder.build(std::move(*setup), deps.make_backend());
  if (!built) fatal("Tolvane-App konnte nicht starten: " + built.error().message);
  return std::move(*built);
}

// The built app runs with handle_run_event; run is declared not to return.
void run_with(StartupDeps deps) { build_app(std::move(deps)).run(handle_run_event); }

StartupDeps default_startup_deps() {
  return StartupDeps{
      .build_setup = [](shell::AssetTable assets) -> std::expected<shell::ShellSetup, std::string> {
        // The configuration error is reduced to its message text for the thread's result.
        auto setup = tolvane_config::build_shell_setup(std::move(assets));
        if (!setup) return std::unexpected(setup.error().message);
        return std::move(*setup);
      },
      .make_backend = shell::make_default_backend,
      .hooks = default_setup_hooks(),
      .runtime = std::nullopt,
  };
}

void run() { run_with(default_startup_deps()); }

}  // namespace tolvane_app_lib
