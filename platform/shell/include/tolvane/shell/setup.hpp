// The start-up bundle that the application hands to the window shell (ShellSetup) and the
// records inside it: settings, package details, the embedded assets, icons, the permission
// manifests and command grants, and the command access check over them.
//
// Everything here is plain data built once on the configuration thread and only read afterwards;
// nothing in this header runs the shell.
#pragma once

#include <tolvane/semver.hpp>
#include <tolvane/url.hpp>
#include <tolvane/urlpattern.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::shell {

// ---------------------------------------------------------------- window-label patterns

// A window or web-view label pattern: "*" matches any run of characters (the empty run included);
// every other character matches itself, case included. There is no escape and no other syntax.
struct LabelPattern {
  std::string text;
  friend bool operator==(const LabelPattern&, const LabelPattern&) = default;
};

struct LabelPatternError {
  std::string message;
};

// Never fails for any text today; it returns a result so that a pattern that cannot be parsed is
// handled where every other configuration error is (a fatal error of the configuration build).
std::expected<LabelPattern, LabelPatternError> parse_label_pattern(std::string_view text);
bool matches(const LabelPattern& pattern, std::string_view label);

// ---------------------------------------------------------------- application settings

// A window the shell would open by itself at start. The application declares none.
struct WindowDeclaration {
  std::string label;
  std::string url;  // an asset key ("/index.html") or an absolute URL
  std::string title;
  double width = 800;
  double height = 600;
};

// A tray icon the shell would make by itself. The application declares none.
struct TrayDeclaration {
  std::string id;
  std::optional<std::string> icon_path;
  bool icon_as_template = false;
  std::optional<std::string> tooltip;
};

// Settings of the application as the window shell reads them. Defaults are the shell's own; the
// application sets its values in build_shell_setup.
struct AppSettings {
  std::optional<std::string> product_name;
  std::optional<std::string> version;  // the version text; PackageDetails holds the parsed one
  std::string identifier;              // reverse-domain application identifier
  std::vector<WindowDeclaration> windows;
  std::optional<TrayDeclaration> tray;
  std::optional<std::string> content_policy;      // content-security policy of served pages
  std::optional<std::string> dev_content_policy;  // the same for development builds
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;  // paths reachable through the file protocol
  std::optional<std::string> isolation_dir;       // folder of an isolation page
  std::optional<std::map<std::string, std::string>> response_headers;
  bool private_api = false;
  bool global_bridge = false;  // run the page scripts and set up the global bridge object
  // Settings of the shell's components by component name ("deep-link", "updater").
  std::map<std::string, nlohmann::json> plugin_settings;

  // Build and packaging: where the local pages and the bundle icons come from.
  std::string frontend_dist;             // folder of the local pages
  std::optional<std::string> dev_url;    // a development server instead of frontend_dist
  std::vector<std::string> bundle_icons; // in order
};

struct PackageDetails {
  std::string name;
  semver::Version version;  // the running version
  std::string authors;
  std::string description;
  std::string package_name;
};

// ---------------------------------------------------------------- assets and icons

// The embedded front end: asset key (a path beginning with "/") to Brotli-compressed bytes.
struct AssetTable {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> assets;
  std::vector<std::string> global_csp_hashes;                                // none
  std::map<std::string, std::vector<std::string>, std::less<>> html_csp_hashes;  // none
};

// The key must equal a stored key exactly. The stored bytes are decompressed afresh into a new
// buffer on every call; a value that does not decompress completely counts as absent.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key);

// Straight-alpha RGBA, rows from top to bottom: rgba.size() == width * height * 4.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const Icon&, const Icon&) = default;
};

// ---------------------------------------------------------------- permission manifests

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // permission identifiers, in order
  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

struct PermissionScope {
  std::optional<std::vector<nlohmann::json>> allow;
  std::optional<std::vector<nlohmann::json>> deny;
  friend bool operator==(const PermissionScope&, const PermissionScope&) = default;
};

struct PluginPermission {
  std::string identifier;  // "allow-<command>" or "deny-<command>", "_" written as "-"
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  PermissionScope scope;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint32_t> version;               // positive when given
  friend bool operator==(const PluginPermission&, const PluginPermission&) = default;
};

struct PluginManifest {
  PermissionSet default_set;
  std::map<std::string, PluginPermission> permissions;  // by identifier
  std::map<std::string, PermissionSet> permission_sets;  // by set identifier
  std::optional<nlohmann::json> global_scope_schema;
  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

// Plugin or component name to its manifest, ordered by name.
using ManifestTable = std::map<std::string, PluginManifest, std::less<>>;

// ---------------------------------------------------------------- command grants

// A page served by the shell from the asset table.
struct LocalOrigin {
  friend bool operator==(const LocalOrigin&, const LocalOrigin&) = default;
};
// A remote page whose URL matches the pattern.
struct RemoteOrigin {
  url::UrlPattern pattern;
  friend bool operator==(const RemoteOrigin&, const RemoteOrigin&) = default;
};
using GrantOrigin = std::variant<LocalOrigin, RemoteOrigin>;

using ScopeRef = std::uint64_t;

struct CommandGrant {
  GrantOrigin origin;
  std::vector<LabelPattern> windows;   // the calling window's label must match one ...
  std::vector<LabelPattern> webviews;  // ... or the calling web view's label one of these
  std::optional<ScopeRef> scope;       // into GrantTable::command_scopes
};

struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// The resolved grants, keyed by command key ("plugin:<name>|<command>").
struct GrantTable {
  bool has_app_manifest = false;  // the application declares commands of its own
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
  std::map<ScopeRef, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues, std::less<>> global_scopes;  // by plugin name
};

// What the shell consults for every IPC command.
struct CommandAuthority {
  ManifestTable manifests;
  GrantTable grants;
};

CommandAuthority make_command_authority(ManifestTable manifests, GrantTable grants);

// The page a command call comes from: a local page served from the asset table, or the URL of a
// remote page (the page that really called, as the shell's bridge saw it).
struct LocalPage {};
using PageOrigin = std::variant<LocalPage, url::Url>;

struct AccessRequest {
  std::string command;  // "plugin:<name>|<command>"
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view
  PageOrigin origin;
};

enum class DenyReason {
  Denied,      // a grant of the denied-command table matched the origin
  NotGranted,  // the allowed-command table has no entry for the command
  NotAllowed,  // entries exist, but none for this origin and window / web view
};

struct AccessDenied {
  DenyReason reason;
  // The access error handed to the page, for example
  //   command "plugin:window|close" not allowed on window "main" for origin https://app.example
  std::string message;
};

// The command access check. Steps, in order:
//  1. refused if a grant of the denied table for the command matches the origin;
//  2. refused if the allowed table has no entry for the command;
//  3. keep the grants whose origin matches: a local grant only a local page, a remote grant only
//     a page URL that matches its URL pattern;
//  4. of those keep the grants where a web-view pattern matches the web-view label or a window
//     pattern matches the window label;
//  5. refused if none is left; otherwise allowed with the grants that matched (pointers into
//     `authority`, valid while it lives), in table order.
std::expected<std::vector<const CommandGrant*>, AccessDenied> check_access(
    const CommandAuthority& authority, const AccessRequest& request);

// ---------------------------------------------------------------- the start-up bundle

struct ShellSetup {
  AppSettings settings;
  PackageDetails package;
  std::optional<Icon> app_icon;  // none: the shell's own default
  Icon default_window_icon;
  std::optional<Icon> tray_icon;  // none: the application makes its tray icon itself
  CommandAuthority authority;
  AssetTable assets;
  // Run in this order at the start of every document in the top-level frame of every web view
  // (when settings.global_bridge is on): the global bridge object, then the deep-link receiver,
  // message dialogs, URL opener and update service.
  std::vector<std::string> page_scripts;
};

}  // namespace tolvane::shell
