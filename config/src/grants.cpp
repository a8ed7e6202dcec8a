// The permission manifests and the allowed-command table. Web content may call exactly the keys
// of GRANTED_COMMANDS, from the local pages and from https pages on APP_HOST, in the window
// "main" and in tab windows; everything else is refused by the shell's access check.

#include <tolvane/config.hpp>

#include <initializer_list>

namespace tolvane_config {
namespace {

std::string permission_id(std::string_view kind, std::string_view command) {
  std::string id(kind);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// A manifest with one "allow-" and one "deny-" permission per command and the given default set
// (permission identifiers, in order).
shell::PluginManifest manifest(std::initializer_list<std::string_view> commands,
                               std::initializer_list<std::string_view> default_set) {
  shell::PluginManifest m;
  m.default_set = shell::PermissionSet{"default", "", {}};
  for (auto id : default_set) m.default_set.permissions.emplace_back(id);
  for (auto command : commands) {
    shell::PluginPermission allow;
    allow.identifier = permission_id("allow", command);
    allow.allowed_commands = {std::string(command)};
    shell::PluginPermission deny;
    deny.identifier = permission_id("deny", command);
    deny.denied_commands = {std::string(command)};
    m.permissions.emplace(allow.identifier, std::move(allow));
    m.permissions.emplace(deny.identifier, std::move(deny));
  }
  return m;
}

}  // namespace

shell::ManifestTable manifest_table() {
  shell::ManifestTable table;

  // The program's own plugins.
  table.emplace("tolvane-auth", manifest({"apple_sign_in", "web_auth"}, {"allow-web-auth", "allow-apple-sign-in"}));
  table.emplace("tolvane-files", manifest({}, {}));
  table.emplace("tolvane-keyboard",
                manifest({"set_accessory_bar_visible"}, {"allow-set-accessory-bar-visible"}));
  table.emplace("tolvane-push", manifest({"open_settings", "register", "status"},
                                         {"allow-register", "allow-status", "allow-open-settings"}));

  // The window shell's components and the page interfaces of its page scripts. None of their
  // commands is granted to web content; the manifests only describe what exists.
  table.emplace("app", manifest({"name", "version", "identifier", "show", "hide"},
                                {"allow-name", "allow-version", "allow-identifier"}));
  table.emplace("event", manifest({"listen", "unlisten", "emit", "emit_to"},
                                  {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  table.emplace("image", manifest({"new", "size", "rgba"}, {"allow-new", "allow-size", "allow-rgba"}));
  table.emplace("menu", manifest({"new", "append", "remove", "set_as_app_menu", "popup"}, {"allow-new", "allow-append"}));
  table.emplace("path", manifest({"resolve_directory", "join", "basename"},
                                 {"allow-resolve-directory", "allow-join", "allow-basename"}));
  table.emplace("resources", manifest({"close"}, {"allow-close"}));
  table.emplace("tray", manifest({"new", "set_icon", "set_tooltip", "set_menu"}, {"allow-new"}));
  table.emplace("webview", manifest({"create_webview_window", "webview_close", "set_webview_focus", "print"},
                                    {"allow-webview-close"}));
  table.emplace("window",
                manifest({"close", "hide", "show", "set_focus", "set_title", "title", "is_focused", "is_visible",
                          "minimize", "unminimize", "maximize", "unmaximize", "toggle_maximize",
                          "internal_toggle_maximize", "start_dragging"},
                         {"allow-title", "allow-is-focused", "allow-is-visible", "allow-internal-toggle-maximize"}));
  table.emplace("core", manifest({}, {"app:default", "event:default", "image:default", "menu:default", "path:default",
                                      "resources:default", "tray:default", "webview:default", "window:default"}));
  table.emplace("deep-link", manifest({"get_current"}, {"allow-get-current"}));
  table.emplace("dialog", manifest({"message"}, {"allow-message"}));
  table.emplace("opener", manifest({"open_url"}, {"allow-open-url"}));
  table.emplace("updater", manifest({"check", "download_and_install"}, {"allow-check", "allow-download-and-install"}));
  return table;
}

std::expected<shell::GrantTable, ConfigError> grant_table(const SetupTexts& texts) {
  auto window_patterns = [&]() -> std::expected<std::vector<shell::LabelPattern>, ConfigError> {
    std::vector<shell::LabelPattern> out;
    for (const auto& text : texts.window_patterns) {
      auto p = shell::parse_label_pattern(text);
      if (!p) return std::unexpected(ConfigError{"window pattern \"" + text + "\" of a command grant: " + p.error().message});
      out.push_back(std::move(*p));
    }
    return out;
  };

  shell::GrantTable table;
  table.has_app_manifest = false;
  for (auto key : GRANTED_COMMANDS) {
    // Each grant owns its own parsed patterns.
    auto local_windows = window_patterns();
    if (!local_windows) return std::unexpected(local_windows.error());
    auto remote = tolvane::url::parse_url_pattern(texts.remote_pattern);
    if (!remote) return std::unexpected(ConfigError{"URL pattern of a command grant: " + remote.error().message});
    auto remote_windows = window_patterns();
    if (!remote_windows) return std::unexpected(remote_windows.error());

    std::vector<shell::CommandGrant> grants;
    grants.push_back(shell::CommandGrant{shell::LocalOrigin{}, std::move(*local_windows), {}, std::nullopt});
    grants.push_back(
        shell::CommandGrant{shell::RemoteOrigin{std::move(*remote)}, std::move(*remote_windows), {}, std::nullopt});
    table.allowed_commands.emplace(std::string(key), std::move(grants));
  }
  return table;
}

}  // namespace tolvane_config
