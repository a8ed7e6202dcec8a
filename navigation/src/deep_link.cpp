// Deep-link grammar, the sign-in gate and the page scripts.
#include <cmath>
#include <vector>

#include "tolvane/build_settings.hpp"
#include "tolvane/navigation.hpp"
#include "tolvane/url.hpp"

namespace tolvane_navigation {

namespace {

namespace settings = tolvane::settings;

constexpr std::string_view DEEP_LINK_SCHEME = "tolvane";
constexpr std::string_view AUTH_CALLBACK_URL = "tolvane://auth-callback";
constexpr std::string_view AUTH_START_PATH = "/auth/v1/authorize";
constexpr double MAX_CHROME_INSET = 200.0;

// Decoded values of every form-encoded query pair named exactly `name`, in query order.
std::vector<std::string> query_values(const tolvane::url::Url& url, std::string_view name) {
  std::vector<std::string> values;
  if (!url.query) return values;
  for (auto& [key, value] : tolvane::url::parse_form_urlencoded(*url.query)) {
    if (key == name) values.push_back(std::move(value));
  }
  return values;
}

// The one value named `name`, or none when there is no such pair or more than one.
std::optional<std::string> single_query_value(const tolvane::url::Url& url, std::string_view name) {
  auto values = query_values(url, name);
  if (values.size() != 1) return std::nullopt;
  return std::move(values.front());
}

// A JSON string literal (RFC 8259, compact): only '"', '\\' and characters below U+0020 are escaped.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(HEX[byte >> 4]);
          out.push_back(HEX[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::optional<DeepLinkAction> parse_deep_link(std::string_view link) {
  const auto url = tolvane::url::parse(link);
  if (!url || url->scheme != DEEP_LINK_SCHEME) return std::nullopt;
  if (!url->username.empty() || !url->password.empty() || url->port) return std::nullopt;
  if (const std::string path = url->pathname(); !path.empty() && path != "/") return std::nullopt;
  if (!url->host) return std::nullopt;
  // The host of a non-special scheme is kept as written: action names match in lower case only.
  const std::string_view host = *url->host;
  if (host == "auth-callback") return DeepLinkAction{DeepLinkAction::Kind::AuthCallback, {}};
  if (host == "help") return DeepLinkAction{DeepLinkAction::Kind::Help, {}};
  if (host != "open") return std::nullopt;
  auto path = single_query_value(*url, "path");
  if (!path || scalar_count(*path) > MAX_APP_PATH_LENGTH || !is_app_path(*path)) return std::nullopt;
  return DeepLinkAction{DeepLinkAction::Kind::Open, std::move(*path)};
}

bool is_allowed_auth_start(std::string_view start_url, std::string_view callback_scheme) {
  if (callback_scheme != DEEP_LINK_SCHEME) return false;
  const auto url = tolvane::url::parse(start_url);
  if (!url || url->scheme != "https") return false;
  if (!url->host || *url->host != tolvane::settings::API_HOST) return false;
  if (url->port || !url->username.empty() || !url->password.empty()) return false;
  if (url->pathname() != AUTH_START_PATH) return false;
  const auto redirect = single_query_value(*url, "redirect_to");
  return redirect && *redirect == AUTH_CALLBACK_URL;
}

std::optional<std::string> bridge_script(std::string_view path) {
  if (!is_app_path(path) || scalar_count(path) > MAX_APP_PATH_LENGTH) return std::nullopt;
  std::string script;
  script.reserve(BRIDGE_SCRIPT_PREFIX.size() + path.size() + 3);
  script.append(BRIDGE_SCRIPT_PREFIX);
  append_json_string(script, path);
  script.push_back(')');
  return script;
}

bool is_web_app_page(std::string_view url) {
  const auto page = tolvane::url::parse(url);
  return page && page->scheme == "https" && page->host && *page->host == settings::APP_HOST && !page->port;
}

std::optional<std::string> app_page_script(std::string_view path) {
  auto script = bridge_script(path);
  if (!script) return std::nullopt;
  std::string origin = "https://" + std::string(settings::APP_HOST);
  std::string guard = "if (location.origin === ";
  append_json_string(guard, origin);
  return guard + ") " + *script;
}

std::optional<std::string> web_app_url(std::string_view path) {
  if (!is_app_path(path) || scalar_count(path) > MAX_APP_PATH_LENGTH) return std::nullopt;
  return "https://" + std::string(settings::APP_HOST) + std::string(path);
}

std::optional<std::string> chrome_inset_script(double height) {
  if (!std::isfinite(height) || height < 0.0 || height > MAX_CHROME_INSET) return std::nullopt;
  // std::round takes halves away from zero and is exact for 0.49999999999999994 (gives 0);
  // adding 0.5 and flooring would not be. -0.0 rounds to -0.0, printed as 0 via the integer.
  const auto points = static_cast<int>(std::round(height));
  std::string script;
  script.reserve(CHROME_INSET_SCRIPT_PREFIX.size() + 8);
  script.append(CHROME_INSET_SCRIPT_PREFIX).append(std::to_string(points)).append("px')");
  return script;
}

}  // namespace tolvane_navigation
