// The GTK backend's decisions that need no display: rendering environment, this launch's
// arguments, the command bridge's messages, and the asset scheme. Kept apart from the GTK code so that they are tested without a display.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::shell::gtk {

// ---------------------------------------------------------------- rendering environment

struct EnvSetting {
  std::string name;
  std::string value;
  friend bool operator==(const EnvSetting&, const EnvSetting&) = default;
};

// What to put into the environment before GTK and WebKit start. A variable the user has set
// already is never touched. Without a DRM render node the DMABUF renderer costs memory and idle
// CPU for nothing; overlay scrollbars keep the web process repainting while idle.
std::vector<EnvSetting> rendering_env(bool has_render_node,
                                      const std::function<bool(std::string_view)>& is_set);
bool machine_has_render_node();
void apply_rendering_env();

// ---------------------------------------------------------------- this launch's arguments

// Splits the NUL-separated text of /proc/<pid>/cmdline.
std::vector<std::string> split_cmdline(std::string_view raw);
// This process's arguments without the program name.
std::vector<std::string> own_launch_args();

// ---------------------------------------------------------------- command bridge

// One call as the web-process extension sends it: the calling document's URL (read there from
// the document itself, never from the page's script), the command key and the arguments' JSON text.
struct BridgeMessage {
  std::string command;
  std::string args_text;  // read after the access check
  std::string page_url;   // location.href of the top-level document that called
};

inline constexpr std::size_t MAX_PAGE_URL_BYTES = std::size_t{1} << 20;

// Bounds a call's parts without reading its arguments and copies them; anything empty or too
// large is refused. The parts are checked where they lie, before any copy.
std::expected<BridgeMessage, std::string> bridge_message(std::string_view page_url, std::string_view command,
                                                         std::string_view args_text);
// The reply handed back to the page's bridge, which settles the page's promise with it.
std::string bridge_reply(const std::expected<nlohmann::ordered_json, std::string>& answer);

// ---------------------------------------------------------------- asset scheme

// The shell's own scheme for pages from the asset table (never the deep-link scheme).
inline constexpr std::string_view ASSET_SCHEME = "tolvane-asset";
inline constexpr std::string_view ASSET_HOST = "localhost";

// The asset key of a URL of the asset scheme on exactly the asset host: its path ("/" gives
// "/index.html"); nothing for any other URL.
std::optional<std::string> asset_key(std::string_view scheme, std::string_view host, std::string_view path);
std::string asset_mime_type(std::string_view key);

// ---------------------------------------------------------------- web-process extension

// The folder of the web-process extension for the running `program`: as installed beside it
// (../lib/tolvane/web-extensions), or, for a program inside the build tree `build_dir`, the build
// tree's. Only a folder that holds the module counts; nothing when none does.
std::optional<std::filesystem::path> web_extension_dir(const std::filesystem::path& program,
                                                       const std::filesystem::path& build_dir);
// Assets answer the shell's own pages only: a request counts when the web view's page is on the
// asset scheme and host itself.
bool is_asset_page(std::string_view page_uri);

}  // namespace tolvane::shell::gtk
