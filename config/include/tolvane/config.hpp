// The embedded start-up configuration: identity, settings of the deep-link receiver and the
// update service, the loading page, the icons, the page scripts and the command grants, put
// together into the ShellSetup that the window shell owns for the life of the process.
//
// Nothing here reads a file, the environment or the command line: every value is compiled in.
// The only texts parsed at start are the version and the grant patterns; should one of them fail
// to parse, build_shell_setup returns a ConfigError. That is fatal: the caller (run) builds the
// configuration on its own thread and turns an error into the abnormal end of that thread (one
// line on standard error, exit status 101). No exception leaves this library.
#pragma once

#include <tolvane/shell/setup.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane_config {

namespace shell = tolvane::shell;

inline constexpr std::string_view PRODUCT_NAME = "Tolvane";
inline constexpr std::string_view VERSION = "0.5.0";
inline constexpr std::string_view PACKAGE_NAME = "tolvane-app";
inline constexpr std::string_view DEEP_LINK_SCHEME = "tolvane";
inline constexpr std::string_view LOADING_PAGE_KEY = "/index.html";

// The command keys that web content may call, in table order.
inline constexpr std::array<std::string_view, 8> GRANTED_COMMANDS = {
    "plugin:tolvane-auth|apple_sign_in",
    "plugin:tolvane-auth|web_auth",
    "plugin:tolvane-keyboard|set_accessory_bar_visible",
    "plugin:tolvane-push|open_settings",
    "plugin:tolvane-push|register",
    "plugin:tolvane-push|status",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|start_dragging",
};

struct ConfigError {
  std::string message;  // carries the parser's description of the error
};

// The asset table of the compiled-in front end: "/index.html", Brotli-compressed at build time.
shell::AssetTable make_asset_table();

// Builds the complete ShellSetup from the asset table. Call once, on the configuration thread.
std::expected<shell::ShellSetup, ConfigError> build_shell_setup(shell::AssetTable assets);

// The texts that build_shell_setup parses. Tests hand in bad ones to reach the failure path.
struct SetupTexts {
  std::string version;
  std::string remote_pattern;               // URL pattern of the remote grants
  std::vector<std::string> window_patterns;  // window-label patterns of every grant
};
SetupTexts default_setup_texts();
std::expected<shell::ShellSetup, ConfigError> build_shell_setup(shell::AssetTable assets, const SetupTexts& texts);

// ---------------------------------------------------------------- the pieces

shell::AppSettings app_settings();
nlohmann::json deep_link_settings();
nlohmann::json updater_settings();
std::string update_endpoint();       // with {{target}}, {{arch}}, {{current_version}} unreplaced
std::string_view update_pubkey();    // Base64 of the whole minisign public-key file
std::string_view package_description();

// 32 x 32 straight-alpha RGBA, 4,096 bytes: a rounded square on transparent.
shell::Icon default_window_icon();
// 44 x 44 RGBA PNG (with sRGB and eXIf chunks) for the tray icon, made at build time.
std::span<const std::uint8_t> tray_icon_png();

// The five page scripts in their order: global bridge object, deep-link receiver, message
// dialogs, URL opener, update service.
std::vector<std::string> page_scripts();

// The 18 permission manifests: the four plugins' and the window shell's own 14.
shell::ManifestTable manifest_table();
// The allowed-command table: every key of GRANTED_COMMANDS with a local and a remote grant.
std::expected<shell::GrantTable, ConfigError> grant_table(const SetupTexts& texts);

}  // namespace tolvane_config
