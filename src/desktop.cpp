/*
 * Connects the native desktop shell to the web app. It picks which window to act on and routes
 * in-app paths, queueing the latest path in NavState until page_loaded reports the first page
 * load. It turns deep links into navigation, opening the help page in the browser, or handing the
 * sign-in callback text on. It builds the German menu bar and the tray menu and sends their item
 * ids through on_menu to the same navigation, tab and update helpers. New tabs are numbered from
 * TAB_SEQ and joined to the visible window on the main thread. Update checks run on blocking
 * threads and talk to the user only through dialogs.
 */
#include "desktop.hpp"

#include "lib.hpp"
#include "mac_window.hpp"

#include "tolvane-auth/src/lib.hpp"

#include <tolvane/build_settings.hpp>
#include <tolvane/config.hpp>
#include <tolvane/semver.hpp>
#include <tolvane/navigation.hpp>
#include <tolvane/semver.hpp>
#include <tolvane/shell/updater.hpp>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tolvane_app_lib::desktop {

namespace nav = tolvane_navigation;
namespace settings = tolvane::settings;

namespace {

// Matched as a plain prefix, so any text after it passes the check in handle_deep_link unchanged.
constexpr std::string_view AUTH_CALLBACK_PREFIX = "tolvane://auth-callback";

// A query that fails counts as false.
bool answers_true(const shell::Result<bool>& answer) { return answer && *answer; }


}  // namespace

// Preference order: the focused window, then the main window if visible, then any visible window,
// and last the main window even when hidden.
std::optional<shell::Window> active_window(const shell::App& app) {
  const std::vector<shell::Window> windows = app.webview_windows();
  if (windows.empty()) return std::nullopt;
  for (const auto& window : windows) {
    if (answers_true(window.is_focused())) return window;
  }
  // The main window is looked up by label and may be missing even when other windows exist.
  const auto main = app.get_webview_window(MAIN_LABEL);
  if (main && answers_true(main->is_visible())) return main;
  for (const auto& window : windows) {
    if (answers_true(window.is_visible())) return window;
  }
  // A hidden main window is still returned so focus can show it; with no main window the result is
  // empty.
  return main;
}

// Unminimize and show come before set_focus so a minimized or hidden window is back on screen when
// it takes focus; all failures are ignored.
void focus(const shell::App& app) {
  const auto window = active_window(app);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

// A failure to open the URL is dropped silently.
void open_external(const shell::App& app, std::string_view url) { (void)shell::open_url(app, url); }

void navigate(const shell::App& app, std::string_view path) {
  // Rejects non-app paths and paths whose scalar count, not byte count, exceeds
  // MAX_APP_PATH_LENGTH.
  if (!nav::is_app_path(path) || nav::scalar_count(path) > nav::MAX_APP_PATH_LENGTH) return;
  // Without a NavState the request is routed at once, as if the page had loaded.
  const auto state = app.state<NavState>();
  if (state && !state->loaded.load()) {
    // The web app cannot route yet: keep only the latest request for its first page load.
    std::lock_guard lock(state->mutex);
    // Overwrites any earlier request: "/chat" then "/settings" before the load leaves only
    // "/settings".
    state->pending_path = std::string(path);
    return;
  }
  // No window means the request is dropped, not queued.
  const auto window = active_window(app);
  if (!window) return;
  show_app_path(*window, path);
  focus(app);
}

// A window already on the web app is routed in place by script without a reload; any other page
// gets the full web app URL loaded. If either helper yields nothing, the window is left as it is.
void show_app_path(const shell::Window& window, std::string_view path) {
  const auto page = window.url();
  if (page && nav::is_web_app_page(page->href())) {
    if (const auto script = nav::app_page_script(path)) (void)window.eval(*script);
  } else if (const auto target = nav::web_app_url(path)) {
    if (const auto parsed = tolvane::url::parse(*target)) (void)window.load_url(*parsed);
  }
}

// The flag is set before the queue is emptied, so the replayed navigate sees loaded and routes
// directly instead of queueing again; a second call finds nothing pending.
void page_loaded(const shell::App& app) {
  const auto state = app.state<NavState>();
  if (!state) return;
  state->loaded.store(true);
  std::optional<std::string> pending;
  {
    std::lock_guard lock(state->mutex);
    pending = std::exchange(state->pending_path, std::nullopt);
  }
  // The replay goes through navigate again, so it is checked anew and ends by focusing the window.
  if (pending) navigate(app, *pending);
}

void handle_deep_link(const shell::App& app, std::string_view link) {
  const auto action = nav::parse_deep_link(link);
  // Links the parser rejects are ignored.
  if (!action) return;
  switch (action->kind) {
    case nav::DeepLinkAction::Kind::Open:
      navigate(app, action->path);
      // Also when the path was only stored: a queued link still raises the window.
      focus(app);
      return;
    case nav::DeepLinkAction::Kind::Help:
      // Help opens the docs site in the external browser, not inside the app.
      open_external(app, settings::DOCS_URL);
      return;
    case nav::DeepLinkAction::Kind::AuthCallback: {
      // Only the exact lower-case form is handed to the sign-in, whatever the parser accepts.
      if (!link.starts_with(AUTH_CALLBACK_PREFIX)) return;
      const auto pending = app.state<tolvane_auth::PendingCallback>();
      // Without the pending-callback state or a usable sender the link is dropped with no message.
      if (!pending) return;
      tolvane_auth::CallbackSender sender = tolvane_auth::take_sender(*pending);
      if (!sender) return;
      // A call that has already ended no longer listens; the text then goes nowhere.
      (void)sender.send(std::string(link));
      // The sign-in came back from the browser: bring the main window back without showing a
      // hidden one.
      if (const auto main = app.get_webview_window(MAIN_LABEL)) {
        (void)main->unminimize();
        (void)main->set_focus(shell::HiddenWindow::KeepHidden);
      }
      return;
    }
  }
}

// ------------------------------------------------------------------ menus and tray

namespace {

using shell::PredefinedKind;

// Every custom item is enabled; the accelerator is optional, e.g. "Cmd+," for the settings item.
shell::Result<shell::MenuItem> custom(std::string id, std::string label,
                                      std::optional<std::string_view> accelerator = std::nullopt) {
  return shell::custom_item(std::move(id), std::move(label), true, accelerator);
}

// The kind decides the item's action; the label only sets its text.
shell::MenuItem predefined(PredefinedKind kind, std::string label) {
  return shell::predefined_item(kind, std::move(label));
}

// One enabled submenu; the first failing item is its error.
shell::Result<shell::MenuItem> submenu(std::string label, std::vector<shell::Result<shell::MenuItem>> items) {
  shell::MenuBuilder builder;
  for (auto& item : items) builder.item(std::move(item));
  auto built = builder.items();
  if (!built) return std::unexpected(built.error());
  // The submenu itself is always enabled.
  return shell::submenu(std::move(label), true, std::move(*built));
}

}  // namespace

// Any failing item, the build or either role assignment returns that error, and no menu is
// produced.
shell::Result<shell::Menu> build_menu(const shell::App& app) {
  // 1. The About panel.
  const std::string host(settings::APP_HOST);
  const shell::AboutMetadata about{
      .name = "Tolvane",
      .version = tolvane::semver::to_string(app.setup().package.version),
      .copyright = std::string(settings::COPYRIGHT),
      .website = "https://" + host,
      .website_label = host,
  };

  // 2. and 3. The six submenus, in order.
  shell::MenuBuilder builder;
  builder
      .item(submenu("Tolvane", {
                                   shell::about_item("\u00dcber Tolvane", about),
                                   shell::separator(),
                                   custom("settings", "Einstellungen \u2026", "Cmd+,"),
                                   custom("check_updates", "Nach Updates suchen \u2026"),
                                   shell::separator(),
                                   predefined(PredefinedKind::Services, "Dienste"),
                                   shell::separator(),
                                   predefined(PredefinedKind::Hide, "Tolvane ausblenden"),
                                   predefined(PredefinedKind::HideOthers, "Andere ausblenden"),
                                   predefined(PredefinedKind::ShowAll, "Alle einblenden"),
                                   shell::separator(),
                                   predefined(PredefinedKind::Quit, "Tolvane beenden"),
                               }))
      .item(submenu("Ablage", {
                                  custom("new_chat", "Neuer Chat", "Cmd+N"),
                                  custom("new_tab", "Neuer Tab", "Cmd+T"),
                                  shell::separator(),
                                  predefined(PredefinedKind::CloseWindow, "Fenster schlie\u00dfen"),
                              }))
      .item(submenu("Bearbeiten", {
                                      predefined(PredefinedKind::Undo, "Widerrufen"),
                                      predefined(PredefinedKind::Redo, "Wiederholen"),
                                      shell::separator(),
                                      predefined(PredefinedKind::Cut, "Ausschneiden"),
                                      predefined(PredefinedKind::Copy, "Kopieren"),
                                      predefined(PredefinedKind::Paste, "Einsetzen"),
                                      predefined(PredefinedKind::SelectAll, "Alles ausw\u00e4hlen"),
                                  }))
      .item(submenu("Darstellung", {predefined(PredefinedKind::Fullscreen, "Vollbildmodus")}))
      .item(submenu("Fenster", {
                                   predefined(PredefinedKind::Minimize, "Im Dock ablegen"),
                                   predefined(PredefinedKind::Maximize, "Zoomen"),
                               }))
      .item(submenu("Hilfe", {
                                 custom("help", "Tolvane-Hilfe"),
                                 custom("api_docs", "API-Dokumentation"),
                                 shell::separator(),
                                 custom("new_ticket", "Support-Ticket er\u00f6ffnen \u2026"),
                                 custom("tickets", "Meine Tickets"),
                                 shell::separator(),
                                 custom("changelog", "Was ist neu"),
                             }));
  auto menu = builder.build();
  if (!menu) return std::unexpected(menu.error());

  // 4. The Windows and Help menus.
  if (auto done = shell::set_submenu_role(*menu, "Fenster", shell::SubmenuRole::Windows); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = shell::set_submenu_role(*menu, "Hilfe", shell::SubmenuRole::Help); !done) {
    return std::unexpected(done.error());
  }
  return menu;
}

shell::Result<void> set_app_menu(const shell::App& app, shell::Menu menu) {
  return shell::set_app_menu(app, std::move(menu));
}

// The tray is created only after the menu and the PNG both succeed; any earlier failure returns
// its error with no tray.
shell::Result<void> build_tray_with(const shell::App& app, std::span<const std::uint8_t> png) {
  // 1. The tray menu: custom items only; its quit reaches on_menu.
  shell::MenuBuilder items;
  items.item(custom("new_chat", "Neuer Chat"))
      .item(custom("new_ticket", "Support-Ticket er\u00f6ffnen \u2026"))
      .item(custom("help", "Tolvane-Hilfe"))
      .item(shell::separator())
      .item(custom("show_window", "Fenster zeigen"))
      .item(custom("quit", "Tolvane beenden"));
  auto menu = items.build();
  if (!menu) return std::unexpected(menu.error());

  // 2. The image.
  auto image = shell::decode_png(png);
  if (!image) return std::unexpected(image.error());

  // 3. and 4. The icon; its handle is dropped, the icon stays.
  auto tray = shell::create_tray(app, shell::TrayIcon{
                                          .id = "tolvane",
                                          .menu = std::move(*menu),
                                          .tooltip = "Tolvane",
                                          .icon = std::move(*image),
                                          .icon_as_template = true,
                                          .menu_on_left_click = true,
                                      });
  if (!tray) return std::unexpected(tray.error());
  return {};
}

// Uses the PNG bytes from tolvane_config::tray_icon_png.
shell::Result<void> build_tray(const shell::App& app) { return build_tray_with(app, tolvane_config::tray_icon_png()); }

namespace {

// Joins without a doubled slash: ".../docs/" with "/api" gives ".../docs/api". Only one trailing
// slash is removed.
std::string docs_page(std::string_view page) {
  std::string url(settings::DOCS_URL);
  if (url.ends_with('/')) url.pop_back();
  return url + std::string(page);
}

}  // namespace

// One dispatcher serves both the menu bar and the tray, since they share ids such as "new_chat"
// and "help". "quit" comes only from the tray, because the menu bar's quit is a predefined item.
// Unknown ids do nothing.
void on_menu(const shell::App& app, std::string_view id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "help") {
    open_external(app, settings::DOCS_URL);
  } else if (id == "api_docs") {
    open_external(app, docs_page("/api"));
  } else if (id == "new_tab") {
    open_tab(app, start_url());
  } else if (id == "new_chat") {
    navigate(app, "/chat");
  } else if (id == "settings") {
    navigate(app, "/settings");
  } else if (id == "tickets") {
    navigate(app, "/support");
  } else if (id == "new_ticket") {
    // The query is passed through navigate, so the web app receives "?neu=1" with the path.
    navigate(app, "/support?neu=1");
  } else if (id == "changelog") {
    navigate(app, "/changelog");
  } else if (id == "show_window") {
    focus(app);
  } else if (id == "check_updates") {
    (void)app.spawn([app] { check_for_update(app, true); });
  }
}

// ------------------------------------------------------------------ tabs

void open_tab(const shell::App& app, std::string_view url) {
  // An unparsable URL opens nothing.
  auto parsed = tolvane::url::parse(url);
  if (!parsed) return;
  (void)app.spawn([app, url = std::move(*parsed)] {
    // fetch_add returns the old value, so a counter starting at 0 gives "tab-1" for the first tab;
    // each label is unique for the run.
    const std::uint64_t n = TAB_SEQ.fetch_add(1) + 1;
    const std::string label = "tab-" + std::to_string(n);
    // Taken before the new window exists, so a tab is never its own parent.
    const auto parent = active_window(app);
    auto child = app_window(app, label, url);
    if (!child) {
      // The failure only goes to stderr; the user sees no dialog.
      const std::string line = "Neuer Tab nicht geöffnet: " + child.error().message + "\n";
      std::fputs(line.c_str(), stderr);
      return;
    }
    // With a visible parent, the new window is added as a native tab on the main thread. Otherwise
    // it stays a separate window and just takes focus.
    if (parent && answers_true(parent->is_visible())) {
      (void)app.run_on_main_thread([parent = *parent, child = *child] { mac_window::add_as_tab(parent, child); });
    } else {
      (void)child->set_focus();
    }
  });
}

// ------------------------------------------------------------------ update check

namespace {

// A dialog with its default button only; the callback ignores the answer, so nothing waits on it.
void show_ok(const shell::App& app, std::string title, std::string text, shell::MessageKind kind) {
  shell::show_message(app, shell::MessageDialog{std::move(title), std::move(text), kind, std::nullopt}, [](bool) {});
}

void update_failed(const shell::App& app, const std::string& error) {
  show_ok(app, "Update fehlgeschlagen", "Das Update konnte nicht installiert werden.\n\n(" + error + ")",
          shell::MessageKind::Error);
}

// After "Installieren": download, verify and install, then start again in the new version.
void install_update(const shell::App& app, const shell::Updater& service, const shell::Update& update) {
  // On success the app restarts into the new version; on failure the error text goes into the
  // dialog.
  auto installed = service.download_and_install(update, {}, {});
  if (!installed) {
    update_failed(app, installed.error().message);
    return;
  }
  app.restart();
}

// The check itself: it blocks on the network, so it runs on a thread of its own.
void run_check(const shell::App& app, bool interactive) {
  const std::string running = tolvane::semver::to_string(app.setup().package.version);

  auto service = shell::updater(app);
  // A failure to get the updater takes the same path as a failed check.
  auto outcome = service ? (*service)->check() : shell::Result<std::optional<shell::Update>>(std::unexpected(service.error()));
  // Automatic checks stay silent on errors and when up to date; only an available update reaches
  // the user.
  if (!outcome) {
    if (interactive) {
      show_ok(app, "Keine Verbindung",
              "Die Prüfung auf Updates ist fehlgeschlagen. Bitte später erneut versuchen.\n\n(" +
                  outcome.error().message + ")",
              shell::MessageKind::Warning);
    }
    return;
  }
  // The check succeeded but found no newer version.
  if (!*outcome) {
    if (interactive) {
      show_ok(app, "Tolvane ist aktuell", "Tolvane " + running + " ist die neueste Version.", shell::MessageKind::Info);
    }
    return;
  }

  const shell::Update update = std::move(**outcome);
  // The one-shot channel carries the dialog's answer from its callback to the waiter below. The
  // sender is held through a shared_ptr inside the callback.
  auto [sender, receiver] = shell::oneshot::channel<bool>();
  shell::show_message(
      app,
      shell::MessageDialog{"Neue Version",
                           "Tolvane " + update.version + " ist verfügbar (installiert: " + update.current_version +
                               ").\n\nJetzt installieren? Tolvane startet danach neu.",
                           shell::MessageKind::Info, std::pair<std::string, std::string>{"Installieren", "Später"}},
      [sender = std::make_shared<shell::oneshot::Sender<bool>>(std::move(sender))](bool accepted) {
        (void)sender->send(accepted);
      });
  // No time limit, and no worker held while the user decides.
  std::move(receiver).recv(app.runtime(), [app, service = std::move(*service), update](auto answer) {
    // A closed channel and a declined dialog both end here; only acceptance starts the install,
    // again on a blocking thread.
    if (!answer || !*answer) return;
    (void)app.runtime().spawn_blocking([app, service, update] { install_update(app, *service, update); });
  });
}

}  // namespace

// Network and disk work never holds the shared workers (a sign-in or push command waits for none
// of it), and quitting ends it.
void check_for_update(const shell::App& app, bool interactive) {
  (void)app.runtime().spawn_blocking([app, interactive] { run_check(app, interactive); });
}

}  // namespace tolvane_app_lib::desktop
