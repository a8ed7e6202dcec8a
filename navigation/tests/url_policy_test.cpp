// App paths, URL classes, the new-window decision, notification URLs and the user agent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace nav_test;
using tolvane_navigation::NewWindowAction;
namespace nav = tolvane_navigation;

struct TextCase {
  std::string input;
  bool expected;
};

TEST(IsAppPath, AcceptsOnlyRootedPathsWithoutBackslashOrControls) {
  using namespace std::string_literals;
  const std::vector<TextCase> cases{
      {"", false},
      {"/", true},
      {"/chat/42?x=1#top", true},
      {"chat", false},
      {" /chat", false},
      {"//x", false},
      {"//", false},
      {"/a//b", true},
      {"/a\\b", false},
      {"\\", false},
      {"/a b", true},
      {"/a\x1f", false},
      {"/a\0b"s, false},  // NUL inside the text, not its end
      {"/a\tb", false},
      {"/a\x7f", false},
      {"/a\u0080", false},
      {"/a\u0085", false},
      {"/a\u009f", false},
      {"/a\u00a0", true},
      {"/stra\u00dfe/\u20ac/\U0001F600", true},
      {"/\u2028\u2029", true},
      // Not UTF-8: a lone continuation byte, an overlong '\\' and '/', an encoded surrogate.
      {"/a\x80", false},
      {"/\xc1\x9c", false},
      {"/\xc0\xaf", false},
      {"/\xed\xa0\x80", false},
      {"/a\xc3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nav::is_app_path(c.input), c.expected) << '"' << c.input << '"';
  }
}

TEST(ScalarCount, CountsScalarValuesNotBytes) {
  EXPECT_EQ(nav::scalar_count(""), 0u);
  EXPECT_EQ(nav::scalar_count("/abc"), 4u);
  EXPECT_EQ(nav::scalar_count("/\u00e9\u20ac\U0001F600"), 4u);
}

TEST(IsInternal, AboutPagesAreComparedRawAndExactly) {
  const std::vector<TextCase> cases{
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:blank#", true},
      {"about:blank#anything at all", true},
      {"about:blank?x", false},
      {"about:blank?", false},
      {"ABOUT:BLANK", false},
      {"About:srcdoc", false},
      {"about:srcdoc#x", false},
      {" about:blank", false},
      {"about:blankx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nav::is_internal(c.input), c.expected) << c.input;
}

TEST(IsInternal, ListedHostsStayOnlyWithTheirScheme) {
  const std::string& app = std::string(settings::APP_HOST);
  const std::string first_escaped = [&] {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(app.front());
    return std::string("%") + HEX[b >> 4] + HEX[b & 0xF] + app.substr(1);
  }();
  const std::vector<TextCase> cases{
      {https(app), true},
      {https(app, "/any/path?q=1#f"), true},
      {https(upper(app), "/chat"), true},
      {"HTTPS://" + app + "/", true},
      {https(app, ":8443/"), true},
      {https(app, ":443/"), true},
      {"https://user:secret@" + app + "/", true},
      {"https://" + first_escaped + "/", true},  // the parser decodes the host before comparing
      {"http://" + app + "/", false},
      {"wss://" + app + "/", false},
      {https(settings::API_HOST), true},
      {https(settings::SANDBOX_HOST), true},
      {https(settings::CHALLENGE_HOST), true},
      {"wss://" + std::string(settings::COLLAB_HOST) + "/socket", true},
      {https(settings::COLLAB_HOST), false},
      {"ws://" + std::string(settings::COLLAB_HOST) + "/", false},
      {https("sub." + app), false},
      {https("x" + app), false},
      {https(app + ".evil.example"), false},
      {https(app + "."), false},
      {"", false},
      {"https://", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nav::is_internal(c.input), c.expected) << c.input;
}

TEST(ShouldOpenExternal, OnlyForeignWebMailAndPhoneUrls) {
  const std::string app(settings::APP_HOST);
  const std::vector<TextCase> cases{
      {"mailto:someone@mail.example", true},
      {"tel:+49301234567", true},
      {"HTTP://Foreign.Example/page", true},
      {"https://foreign.example/", true},
      {"http://" + app + "/", true},  // not internal over http, so the browser gets it
      {https("sub." + app), true},
      {"ftp://foreign.example/file", false},
      {"data:text/plain,hello", false},
      {"tolvane://open?path=/chat", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"blob:" + https(app, "/uuid"), false},
      {"about:blank", false},
      {https(app, "/chat"), false},
      {"wss://" + std::string(settings::COLLAB_HOST) + "/", false},
      {"", false},
      {"http://", false},
      {"mailto", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nav::should_open_external(c.input), c.expected) << c.input;
}

TEST(NewWindowAction, KeepsTheContractedNumericValues) {
  EXPECT_EQ(std::to_underlying(NewWindowAction::External), 0);
  EXPECT_EQ(std::to_underlying(NewWindowAction::Tab), 1);
  EXPECT_EQ(std::to_underlying(NewWindowAction::Deny), 2);
}

TEST(NewWindowAction, TabsOnlyForThePlainAppOrigin) {
  const std::string app(settings::APP_HOST);
  const std::vector<std::pair<std::string, NewWindowAction>> cases{
      {https(app, "/chat/7"), NewWindowAction::Tab},
      {https(app, ":443/chat"), NewWindowAction::Tab},
      {https(upper(app), "/"), NewWindowAction::Tab},
      {https(app, ":8443/chat"), NewWindowAction::Deny},
      {"https://user@" + app + "/", NewWindowAction::Deny},
      {https(settings::API_HOST), NewWindowAction::Deny},
      {https(settings::SANDBOX_HOST), NewWindowAction::Deny},
      {"about:blank", NewWindowAction::Deny},
      {"https://foreign.example/", NewWindowAction::External},
      {"http://" + app + "/", NewWindowAction::External},
      {"mailto:someone@mail.example", NewWindowAction::External},
      {"tel:+49301234567", NewWindowAction::External},
      {"tolvane://help", NewWindowAction::Deny},
      {"javascript:void(0)", NewWindowAction::Deny},
      {"", NewWindowAction::Deny},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(nav::new_window_action(url), expected) << url;
}

TEST(IsAllowedPushUrl, ExactlyHttpsOnAppHostWithoutPortOrCredentials) {
  const std::string app(settings::APP_HOST);
  const std::vector<TextCase> cases{
      {https(app, "/chat/1"), true},
      {https(app, ":443/chat/1"), true},
      {https(upper(app), "/"), true},
      {https(app, ":444/"), false},
      {https(app, ":8443/"), false},
      {https("sub." + app), false},
      {"http://" + app + "/", false},
      {"wss://" + app + "/", false},
      {"https://user@" + app + "/", false},
      {"https://:secret@" + app + "/", false},
      {"https://@" + app + "/", true},  // an empty user name is none
      {https(settings::API_HOST), false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nav::is_allowed_push_url(c.input), c.expected) << c.input;
}

TEST(PushUrlToAppPath, KeepsPathQueryAndFragmentAsSerialised) {
  const std::string app(settings::APP_HOST);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"https://" + app, "/"},
      {https(app, "/"), "/"},
      {https(app, "/chat/42"), "/chat/42"},
      {https(app, "/chat?"), "/chat?"},
      {https(app, "/chat#"), "/chat#"},
      {https(app, "/chat?#"), "/chat?#"},
      {https(app, "/chat?a=1&b=2#m-9"), "/chat?a=1&b=2#m-9"},
      {https(app, "/a b/\u00e4"), "/a%20b/%C3%A4"},
      {https(app, "/a/../b/./c"), "/b/c"},
      {https(app, ":443/x"), "/x"},
      {https(app, "//evil.example/x"), std::nullopt},
      {https(app, "/x?a\\b"), std::nullopt},
      {https(app, "/x#a\\b"), std::nullopt},
      {https(app, ":8443/x"), std::nullopt},
      {https(settings::API_HOST, "/x"), std::nullopt},
      {"http://" + app + "/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(nav::push_url_to_app_path(url), expected) << url;
}

TEST(PushUrlToAppPath, LimitsTheResultTo512Characters) {
  const std::string app(settings::APP_HOST);
  const std::string path512 = "/" + repeat("a", 511);
  EXPECT_EQ(nav::push_url_to_app_path(https(app, path512)), path512);
  EXPECT_EQ(nav::push_url_to_app_path(https(app, path512 + "b")), std::nullopt);
  // The limit applies to the serialised form: each "\u00e4" becomes the six characters "%C3%A4".
  const std::string encoded = "/" + repeat("%C3%A4", 85);  // 511 characters
  EXPECT_EQ(nav::push_url_to_app_path(https(app, "/" + repeat("\u00e4", 85) + "x")), encoded + "x");
  EXPECT_EQ(nav::push_url_to_app_path(https(app, "/" + repeat("\u00e4", 85) + "xy")), std::nullopt);
  // Query and fragment count too.
  EXPECT_EQ(nav::push_url_to_app_path(https(app, "/" + repeat("a", 509) + "?#")), "/" + repeat("a", 509) + "?#");
  EXPECT_EQ(nav::push_url_to_app_path(https(app, "/" + repeat("a", 509) + "?q#")), std::nullopt);
}

TEST(UserAgentFor, PicksTheBaseByTheWholeTokenAndAppendsItVerbatim) {
  const std::string windows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases{
      {{"macos", "0.5.0"},
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "TolvaneApp/0.5.0 (macos)"},
      {{"ios", "0.5.0"},
       "Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Mobile/15E148 TolvaneApp/0.5.0 (ios)"},
      {{"android", "1.2.3"},
       "Mozilla/5.0 (Linux; Android 14; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile "
       "Safari/537.36 TolvaneApp/1.2.3 (android)"},
      {{"windows", "0.5.0"}, windows + " TolvaneApp/0.5.0 (windows)"},
      {{"MacOS", "0.5.0"}, windows + " TolvaneApp/0.5.0 (MacOS)"},
      {{"macos ", "0.5.0"}, windows + " TolvaneApp/0.5.0 (macos )"},
      {{"", "0.5.0"}, windows + " TolvaneApp/0.5.0 ()"},
      {{"linux", " 1 (x) "}, windows + " TolvaneApp/ 1 (x)  (linux)"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(nav::user_agent_for(args.first, args.second), expected) << '"' << args.first << '"';
  }
}

}  // namespace
