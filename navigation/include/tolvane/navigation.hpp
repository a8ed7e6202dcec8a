// The navigation policy: pure decisions on URL texts and app paths, and the script texts
// that the shell evaluates in a page. No state, no I/O; every function may run on any thread.
// Texts are UTF-8; lengths in characters count Unicode scalar values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane_navigation {

// What a page's request for a new window becomes. The numeric values are part of the contract.
enum class NewWindowAction : std::uint8_t {
  External = 0,  // hand the URL to the URL opener
  Tab = 1,       // open the URL in a new native tab
  Deny = 2,      // do nothing
};

// A recognised "tolvane" deep link. `path` is set only for Kind::Open (an app path of at most
// MAX_APP_PATH_LENGTH characters); the sign-in callback carries nothing, the caller keeps the link.
struct DeepLinkAction {
  enum class Kind : std::uint8_t { AuthCallback, Open, Help };
  Kind kind;
  std::string path;

  friend bool operator==(const DeepLinkAction&, const DeepLinkAction&) = default;
};

// The longest app path, in Unicode scalar values, that may be handed to a page.
inline constexpr std::size_t MAX_APP_PATH_LENGTH = 512;

// The fixed opening of every bridge script; the path follows as a JSON string literal, then ")".
inline constexpr std::string_view BRIDGE_SCRIPT_PREFIX =
    "(function (p) { var n = 0; (function go() { if (window.__tolvaneNavigate) "
    "window.__tolvaneNavigate(p); else if (n++ < 30) setTimeout(go, 100); else location.href = p; "
    "})(); })(";

// The fixed opening of every chrome-inset script; the whole number of points follows, then "px')".
inline constexpr std::string_view CHROME_INSET_SCRIPT_PREFIX =
    "document.documentElement&&document.documentElement.style.setProperty('--mac-chrome-top','";

// Number of Unicode scalar values in a UTF-8 text (exact for valid UTF-8; for other input every
// byte that is not a continuation byte counts as one).
std::size_t scalar_count(std::string_view text);

// An in-app location: begins with "/" but not "//", no backslash, no control character (Cc),
// and valid UTF-8. No length limit of its own.
bool is_app_path(std::string_view path);

// A URL that may be shown inside the web view.
bool is_internal(std::string_view url);

// A URL that belongs to a system handler (browser, mail, telephony).
bool should_open_external(std::string_view url);

NewWindowAction new_window_action(std::string_view url);

// A notification URL that may steer the app: https on exactly APP_HOST, no port, no credentials.
bool is_allowed_push_url(std::string_view url);

// The app path (path, query and fragment as serialised) an allowed notification URL stands for.
std::optional<std::string> push_url_to_app_path(std::string_view url);

// The web views' user agent for a platform token ("macos", "ios", "android", anything else).
std::string user_agent_for(std::string_view platform, std::string_view version);

// The action of a "tolvane" deep link, or none when the link is to be ignored.
std::optional<DeepLinkAction> parse_deep_link(std::string_view link);

// Whether the web app may start a sign-in in the system browser with this URL and callback scheme.
bool is_allowed_auth_start(std::string_view start_url, std::string_view callback_scheme);

// A script that asks the web app's router to show `path`; none unless it is an app path of at
// most MAX_APP_PATH_LENGTH characters.
std::optional<std::string> bridge_script(std::string_view path);

// Whether a window's top document at `url` is the web app's own page (https on APP_HOST, default
// port): the only page that may be handed an app path as a script. Any other page could define
// __tolvaneNavigate itself, or read where the script's fallback sends the path.
bool is_web_app_page(std::string_view url);

// bridge_script for `path`, run only while the page is still on the web app's origin when the
// script arrives (the window may already be loading another page); none where bridge_script gives none.
std::optional<std::string> app_page_script(std::string_view path);

// https://APP_HOST followed by `path`: what a window that shows another page loads instead; none
// unless `path` is an app path of at most MAX_APP_PATH_LENGTH characters.
std::optional<std::string> web_app_url(std::string_view path);

// A script that publishes the native title bar's height (0..200 points) as "--mac-chrome-top".
std::optional<std::string> chrome_inset_script(double height);

}  // namespace tolvane_navigation
