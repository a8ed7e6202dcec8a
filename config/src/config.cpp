/*
 * Implements the configuration pieces and assembles them into one ShellSetup. build_shell_setup
 * starts from app_settings, replaces the version with the given text, parses that text into the
 * package details, then parses the grant patterns and joins the grants with the manifests into the
 * command authority, and last adds the window icon, the assets and the page scripts. The first
 * parse that fails returns its ConfigError, and no partial setup is returned. The update public
 * key is Base64-encoded at compile time from the generated key file, so update_pubkey only hands
 * out a view of a constant array.
 */
#include <tolvane/build_settings.hpp>
#include <tolvane/config.hpp>
#include <tolvane/config/update_pubkey.hpp>

#include "embedded.hpp"

namespace tolvane_config {
namespace {

namespace settings = tolvane::settings;

// Base64 (RFC 4648, with padding, no line breaks), evaluated at compile time so that the key
// needs no work at start.
template <std::size_t N>
struct Base64 {
  // Exactly N characters with no terminating NUL; view() covers the whole array.
  std::array<char, N> text{};
  constexpr std::string_view view() const { return {text.data(), text.size()}; }
};

// Padded Base64 length: every started group of three bytes gives four characters, so n = 4 gives
// (6 / 3) * 4 = 8 and n = 0 gives 0.
constexpr std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

// N must equal base64_size(in.size()), because the loop writes four characters per started group
// of three bytes; in constant evaluation a write past the array stops compilation.
template <std::size_t N>
constexpr Base64<N> base64(std::string_view in) {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Base64<N> out;
  std::size_t o = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Packs up to three bytes into 24 bits, first byte highest; the unsigned char cast keeps bytes
    // of 0x80 and above from sign-extending.
    std::uint32_t chunk = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) chunk |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) chunk |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 2]));
    out.text[o++] = alphabet[(chunk >> 18) & 63];
    out.text[o++] = alphabet[(chunk >> 12) & 63];
    // Sextets that fall past the end of the input become '='; for example a last group of the
    // single byte 0x4D gives "TQ==".
    out.text[o++] = i + 1 < in.size() ? alphabet[(chunk >> 6) & 63] : '=';
    out.text[o++] = i + 2 < in.size() ? alphabet[chunk & 63] : '=';
  }
  return out;
}

// The generated key file's size fixes the length of the encoded array below.
constexpr auto& KEY_FILE = generated::UPDATE_PUBKEY_FILE;
// Evaluated at compile time, so a new key file needs a rebuild and nothing is encoded at start.
constexpr auto PUBKEY = base64<base64_size(KEY_FILE.size())>(KEY_FILE);

}  // namespace

// The view points into a static constant and stays valid for the whole process.
std::string_view update_pubkey() { return PUBKEY.view(); }

std::string update_endpoint() {
  // The three placeholders are left in the text.
  return "https://" + std::string(settings::APP_HOST) + "/app-updates/{{target}}/{{arch}}/{{current_version}}";
}

std::string_view package_description() {
  // The function-local static keeps the returned view valid after the function returns.
  static const std::string text = "Tolvane als Desktop-App: der Tolvane-Chat von https://" +
                                  std::string(settings::APP_HOST) + " in eigenen Fenstern";
  return text;
}

// Gives {"desktop":{"schemes":["tolvane"]}}.
nlohmann::json deep_link_settings() {
  return {{"desktop", {{"schemes", nlohmann::json::array({std::string(DEEP_LINK_SCHEME)})}}}};
}

nlohmann::json updater_settings() {
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({update_endpoint()});
  updater["pubkey"] = std::string(update_pubkey());
  return updater;
}

shell::AppSettings app_settings() {
  shell::AppSettings s;
  s.product_name = std::string(PRODUCT_NAME);
  s.version = std::string(VERSION);
  s.identifier = std::string(settings::APP_IDENTIFIER);
  s.windows = {};  // the windows are made by code
  s.tray = std::nullopt;  // the tray icon too
  s.content_policy = std::nullopt;
  s.dev_content_policy = std::nullopt;
  s.freeze_prototype = false;
  s.asset_protocol_enabled = false;
  s.asset_protocol_scope = {};
  s.isolation_dir = std::nullopt;
  s.response_headers = std::nullopt;
  s.private_api = false;
  s.global_bridge = true;
  // Both keys are new in the fresh settings, so emplace inserts each of them.
  s.plugin_settings.emplace("deep-link", deep_link_settings());
  s.plugin_settings.emplace("updater", updater_settings());
  s.frontend_dist = "../dist";
  s.dev_url = std::nullopt;
  s.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  return s;
}

shell::AssetTable make_asset_table() {
  shell::AssetTable table;
  // The bytes are stored still Brotli-compressed; decoding is left to the asset lookup.
  table.assets.emplace(std::string(LOADING_PAGE_KEY),
                       std::vector<std::uint8_t>(generated::INDEX_HTML_BR,
                                                 generated::INDEX_HTML_BR + generated::INDEX_HTML_BR_SIZE));
  return table;
}

// A view of the generated array; nothing is copied.
std::span<const std::uint8_t> tray_icon_png() { return {generated::TRAY_PNG, generated::TRAY_PNG_SIZE}; }

SetupTexts default_setup_texts() {
  return SetupTexts{std::string(VERSION), "https://" + std::string(settings::APP_HOST) + "/*", {"main", "tab-*"}};
}

std::expected<shell::ShellSetup, ConfigError> build_shell_setup(shell::AssetTable assets) {
  // The production path: the same assembly with the compiled-in texts.
  return build_shell_setup(std::move(assets), default_setup_texts());
}

std::expected<shell::ShellSetup, ConfigError> build_shell_setup(shell::AssetTable assets, const SetupTexts& texts) {
  shell::ShellSetup setup;
  setup.settings = app_settings();
  // The settings take the version text as given, and the package below takes its parsed form.
  setup.settings.version = texts.version;

  auto version = tolvane::semver::parse(texts.version);
  // The prefix names the failing text, as in "package version: invalid version \"0.5\"".
  if (!version) return std::unexpected(ConfigError{"package version: " + version.error().message});
  // The third field, left empty here, is the authors list.
  setup.package = shell::PackageDetails{std::string(PRODUCT_NAME), std::move(*version), "",
                                        std::string(package_description()), std::string(PACKAGE_NAME)};

  auto grants = grant_table(texts);
  // Passed on unchanged; grant_table's message already names the failing pattern.
  if (!grants) return std::unexpected(grants.error());
  // The manifests say which commands exist and the grants say where they may be called; together
  // they form the access check.
  setup.authority = shell::make_command_authority(manifest_table(), std::move(*grants));

  setup.app_icon = std::nullopt;
  setup.default_window_icon = default_window_icon();
  setup.tray_icon = std::nullopt;
  setup.assets = std::move(assets);
  setup.page_scripts = page_scripts();
  return setup;
}

}  // namespace tolvane_config
