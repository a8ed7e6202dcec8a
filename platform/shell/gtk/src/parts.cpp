/*
 * Holds the GTK backend's decisions that need no display, as plain functions over strings and
 * paths, so each can be checked without GTK. apply_rendering_env probes /dev/dri and the
 * environment, then sets only the variables the user left unset; it must run before GTK and WebKit
 * start. own_launch_args reads this process's command line through split_cmdline. bridge_message
 * and bridge_reply bound and wrap one call of the page's command bridge, while the asset functions
 * map asset-scheme URLs to table keys and content types. No state is shared between the functions.
 */
#include "parts.hpp"

#include "messages.hpp"

#include <tolvane/shell/command_text.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tolvane::shell::gtk {

// ---------------------------------------------------------------- rendering environment

std::vector<EnvSetting> rendering_env(bool has_render_node,
                                      const std::function<bool(std::string_view)>& is_set) {
  std::vector<EnvSetting> out;
  // Any name is_set reports is skipped, so the user's own value wins; with a render node at most
  // two settings come out, without one at most three.
  auto add = [&](std::string name, std::string value) {
    if (!is_set(name)) out.push_back({std::move(name), std::move(value)});
  };
  add("GTK_OVERLAY_SCROLLING", "0");
  if (!has_render_node) add("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // No accessibility bus is needed to show the web app; looking for one costs start-up time.
  add("NO_AT_BRIDGE", "1");
  return out;
}

bool machine_has_render_node() {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable /dev/dri end the loop at once and give
  // false rather than throw.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void apply_rendering_env() {
  const auto settings = rendering_env(machine_has_render_node(), [](std::string_view name) {
    return std::getenv(std::string(name).c_str()) != nullptr;
  });
  // The overwrite flag 0 also keeps a value that appeared after rendering_env checked for it.
  for (const auto& s : settings) ::setenv(s.name.c_str(), s.value.c_str(), 0);
}

// ---------------------------------------------------------------- this launch's arguments

std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> out;
  // Each NUL ends one argument, and the empty text after the last NUL stops the loop. For example,
  // "app\0-x\0" gives "app" and "-x". Empty arguments in the middle are kept, and a tail without a
  // final NUL still counts as the last argument.
  while (!raw.empty()) {
    const auto end = raw.find('\0');
    out.emplace_back(raw.substr(0, end));
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string> own_launch_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto all = split_cmdline(raw);
  // Drops the program name; an unreadable file gives an empty list.
  if (!all.empty()) all.erase(all.begin());
  return all;
}

// ---------------------------------------------------------------- command bridge

std::expected<BridgeMessage, std::string> bridge_message(std::string_view page_url, std::string_view command,
                                                         std::string_view args_text) {
  // The checks run on the views before any copy, so an oversized message costs no allocation.
  if (page_url.empty()) return std::unexpected("command message without a page");
  if (page_url.size() > MAX_PAGE_URL_BYTES) return std::unexpected("command message from a page URL that is too long");
  if (command.empty()) return std::unexpected("command message without a command");
  if (command.size() > MAX_COMMAND_KEY_BYTES) {
    return std::unexpected("command key longer than " + std::to_string(MAX_COMMAND_KEY_BYTES) + " bytes");
  }
  if (args_text.size() > MAX_COMMAND_ARGS_BYTES) {
    return std::unexpected("command arguments larger than " + std::to_string(MAX_COMMAND_ARGS_BYTES) + " bytes");
  }
  return BridgeMessage{std::string(command), std::string(args_text), std::string(page_url)};
}

std::string bridge_reply(const std::expected<nlohmann::ordered_json, std::string>& answer) {
  // Printed straight into the envelope: the answer is not copied into a tree of its own first.
  constexpr auto replace = nlohmann::ordered_json::error_handler_t::replace;
  // Indent -1 prints compact JSON, and the replace handler substitutes invalid UTF-8 instead of
  // throwing. An error becomes {"ok":false,"error":"..."}, with its text as a JSON string.
  if (answer) return R"({"ok":true,"value":)" + answer->dump(-1, ' ', false, replace) + '}';
  return R"({"ok":false,"error":)" + nlohmann::ordered_json(answer.error()).dump(-1, ' ', false, replace) + '}';
}

// ---------------------------------------------------------------- asset scheme

std::optional<std::string> asset_key(std::string_view scheme, std::string_view host, std::string_view path) {
  if (scheme != ASSET_SCHEME || host != ASSET_HOST) return std::nullopt;
  // Both "" and "/" name the start page; any other path must begin with "/".
  if (path.empty() || path == "/") return std::string("/index.html");
  if (path.front() != '/') return std::nullopt;
  return std::string(path);
}

bool is_asset_page(std::string_view page_uri) {
  // The trailing slash keeps a host that merely begins with ASSET_HOST from matching.
  const std::string prefix = std::string(ASSET_SCHEME) + "://" + std::string(ASSET_HOST) + "/";
  return page_uri.starts_with(prefix);
}

// ---------------------------------------------------------------- web-process extension

std::optional<std::filesystem::path> web_extension_dir(const std::filesystem::path& program,
                                                       const std::filesystem::path& build_dir) {
  // The program's grandparent: for /usr/bin/app that is /usr. This installed place is tried first.
  std::vector<std::filesystem::path> candidates{program.parent_path().parent_path() / WEB_EXTENSION_SUBDIR};
  // The build tree's module only for a program that runs from the build tree: an installed
  // program never loads code from wherever it was once built.
  const auto inside = std::filesystem::path(program).lexically_relative(build_dir);
  // lexically_relative gives an empty path when no relative form exists, and one starting with
  // ".." when the program lies outside build_dir.
  if (!build_dir.empty() && !inside.empty() && *inside.begin() != "..") {
    candidates.push_back(build_dir / WEB_EXTENSION_SUBDIR);
  }
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / WEB_EXTENSION_FILE, ec)) return dir.lexically_normal();
  }
  return std::nullopt;
}

std::string asset_mime_type(std::string_view key) {
  struct Entry {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Entry table[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  // Matches by suffix, case-sensitively, so "logo.PNG" falls through to application/octet-stream.
  for (const auto& e : table) {
    if (key.ends_with(e.ext)) return std::string(e.mime);
  }
  return "application/octet-stream";
}

}  // namespace tolvane::shell::gtk
