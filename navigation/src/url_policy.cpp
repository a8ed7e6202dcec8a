// URL classes, app paths and the user agent.
#include "tolvane/navigation.hpp"

#include <array>

#include "tolvane/build_settings.hpp"
#include "tolvane/url.hpp"
#include "tolvane/utf8.hpp"

namespace tolvane_navigation {

namespace settings = tolvane::settings;

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) ++count;
  }
  return count;
}

bool is_app_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && path[1] == '/') return false;
  std::size_t pos = 0;
  while (pos < path.size()) {
    // A text that is not UTF-8 is not a path we can hand to a page (nor count, nor quote).
    const auto scalar = tolvane::utf8::next_scalar(path, pos);
    if (!scalar) return false;
    const char32_t c = *scalar;
    if (c == U'\\') return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

namespace {

using Parsed = tolvane::url::Result<tolvane::url::Url>;

// The URL classes on one parse of the text; the public functions below parse it once each.
bool internal(std::string_view raw, const Parsed& url) {
  if (raw == "about:blank" || raw == "about:srcdoc" || raw.starts_with("about:blank#")) return true;
  if (!url || !url->host) return false;
  const std::string_view host = *url->host;
  if (url->scheme == "https") {
    return host == settings::APP_HOST || host == settings::API_HOST || host == settings::SANDBOX_HOST ||
           host == settings::CHALLENGE_HOST;
  }
  if (url->scheme == "wss") return host == settings::COLLAB_HOST;
  return false;
}

bool external(std::string_view raw, const Parsed& url) {
  if (internal(raw, url) || !url) return false;
  const std::string_view scheme = url->scheme;
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool allowed_push(const Parsed& url) {
  return url && url->scheme == "https" && url->host && *url->host == settings::APP_HOST && !url->port &&
         url->username.empty() && url->password.empty();
}

}  // namespace

bool is_internal(std::string_view url) { return internal(url, tolvane::url::parse(url)); }

bool should_open_external(std::string_view url) { return external(url, tolvane::url::parse(url)); }

NewWindowAction new_window_action(std::string_view url) {
  const auto parsed = tolvane::url::parse(url);
  if (allowed_push(parsed)) return NewWindowAction::Tab;
  if (external(url, parsed)) return NewWindowAction::External;
  return NewWindowAction::Deny;
}

bool is_allowed_push_url(std::string_view url) { return allowed_push(tolvane::url::parse(url)); }

std::optional<std::string> push_url_to_app_path(std::string_view url) {
  const auto parsed = tolvane::url::parse(url);
  if (!allowed_push(parsed)) return std::nullopt;
  std::string path = parsed->pathname();
  if (parsed->query) path.append("?").append(*parsed->query);
  if (parsed->fragment) path.append("#").append(*parsed->fragment);
  if (!is_app_path(path) || scalar_count(path) > MAX_APP_PATH_LENGTH) return std::nullopt;
  return path;
}

std::string user_agent_for(std::string_view platform, std::string_view version) {
  struct Base {
    std::string_view platform;
    std::string_view agent;
  };
  static constexpr std::array<Base, 3> BASES{{
      {"ios",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Mobile/15E148"},
      {"macos", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)"},
      {"android",
       "Mozilla/5.0 (Linux; Android 14; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile "
       "Safari/537.36"},
  }};
  std::string_view base = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";
  for (const auto& entry : BASES) {
    if (entry.platform == platform) base = entry.agent;
  }
  std::string agent;
  agent.reserve(base.size() + version.size() + platform.size() + 16);
  agent.append(base).append(" TolvaneApp/").append(version).append(" (").append(platform).append(")");
  return agent;
}

}  // namespace tolvane_navigation
