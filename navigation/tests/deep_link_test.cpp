// Deep links, the sign-in gate and the two page scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace nav_test;
using tolvane_navigation::DeepLinkAction;
namespace nav = tolvane_navigation;

using Kind = DeepLinkAction::Kind;

std::optional<DeepLinkAction> open(std::string path) { return DeepLinkAction{Kind::Open, std::move(path)}; }
const std::optional<DeepLinkAction> HELP = DeepLinkAction{Kind::Help, {}};
const std::optional<DeepLinkAction> AUTH_CALLBACK = DeepLinkAction{Kind::AuthCallback, {}};
constexpr std::nullopt_t NONE = std::nullopt;

struct LinkCase {
  std::string link;
  std::optional<DeepLinkAction> expected;
};

void expect_links(const std::vector<LinkCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(nav::parse_deep_link(c.link), c.expected) << c.link;
}

TEST(ParseDeepLink, OpenTakesTheSinglePathValueDecoded) {
  expect_links({
      {"tolvane://open?path=/settings", open("/settings")},
      {"tolvane://open/?path=/settings", open("/settings")},
      {"tolvane://open?path=%2Fsettings", open("/settings")},
      {"tolvane://open?path=/chat/42%3Fmsg%3D7", open("/chat/42?msg=7")},
      {"tolvane://open?path=/a+b", open("/a b")},
      {"tolvane://open?path=/a%2Bb", open("/a+b")},
      {"tolvane://open?path=/a%23b", open("/a#b")},
      {"tolvane://open?path=/a#path=/b", open("/a")},
      {"tolvane://open?x=1&path=/a&y=2", open("/a")},
      {"tolvane://open?&&path=/a&&", open("/a")},
      {"tolvane://open?Path=/a&path=/b", open("/b")},
      {"tolvane://open?path=/stra%C3%9Fe", open("/stra\u00dfe")},
      {"tolvane://open?path=/stra\u00dfe", open("/stra\u00dfe")},
      {"tolvane://open?path=/a%C2%A0", open("/a\u00a0")},
      // An escape that is not UTF-8 decodes to U+FFFD, which an app path may hold.
      {"tolvane://open?path=/%FF", open("/\ufffd")},
      {"tolvane://open?path=/a%C3", open("/a\ufffd")},
      {"TOLVANE://open?path=/a", open("/a")},
      {"tolvane://open:?path=/a", open("/a")},  // an empty port is no port
  });
}

TEST(ParseDeepLink, OpenRefusesMissingRepeatedOrUnsafePaths) {
  expect_links({
      {"tolvane://open", NONE},
      {"tolvane://open?", NONE},
      {"tolvane://open?x=/a", NONE},
      {"tolvane://open?Path=/a", NONE},
      {"tolvane://open?path=/a&path=/a", NONE},
      {"tolvane://open?path=/a&path=/b", NONE},
      {"tolvane://open?path=", NONE},
      {"tolvane://open?path", NONE},
      {"tolvane://open?path=settings", NONE},
      {"tolvane://open?path=//evil.example", NONE},
      {"tolvane://open?path=%2F%2Fevil.example", NONE},
      {"tolvane://open?path=/a%5Cb", NONE},
      {"tolvane://open?path=/a%00", NONE},
      {"tolvane://open?path=/a%0A", NONE},
      {"tolvane://open?path=/a%C2%85", NONE},
      {"tolvane://open#path=/a", NONE},
  });
}

TEST(ParseDeepLink, OpenLimitsThePathTo512ScalarValues) {
  // Two bytes per character: a byte count would refuse both.
  const std::string path512 = "/" + repeat("\u00e9", 511);
  const std::string path513 = path512 + "\u00e9";
  expect_links({
      {"tolvane://open?path=" + path512, open(path512)},
      {"tolvane://open?path=" + path513, NONE},
      {"tolvane://open?path=/" + repeat("%C3%A9", 511), open(path512)},
      {"tolvane://open?path=/" + repeat("%C3%A9", 512), NONE},
  });
}

TEST(ParseDeepLink, RefusesAnythingButABareTolvaneAuthority) {
  expect_links({
      {"tolvane://OPEN?path=/a", NONE},
      {"tolvane://Open?path=/a", NONE},
      {"tolvane://%6Fpen?path=/a", NONE},
      {"tolvane://user@open?path=/a", NONE},
      {"tolvane://:secret@open?path=/a", NONE},
      {"tolvane://user:secret@help", NONE},
      {"tolvane://open:1?path=/a", NONE},
      {"tolvane://open:0?path=/a", NONE},
      {"tolvane://help:443", NONE},
      {"tolvane://open/x?path=/a", NONE},
      {"tolvane://open//?path=/a", NONE},
      {"tolvane://help/x", NONE},
      {"tolvane:open?path=/a", NONE},
      {"tolvane:/open?path=/a", NONE},
      {"tolvane:///?path=/a", NONE},
      {"tolvane://settings", NONE},
      {"tolvane://HELP", NONE},
      {"https://open?path=/a", NONE},
      {"tolvanex://open?path=/a", NONE},
      {"", NONE},
      {"tolvane://open:99999999?path=/a", NONE},
  });
}

TEST(ParseDeepLink, HelpAndAuthCallbackIgnoreQueryAndFragment) {
  expect_links({
      {"tolvane://help", HELP},
      {"tolvane://help/", HELP},
      {"tolvane://help?path=//evil.example#x", HELP},
      {"Tolvane://help", HELP},
      {"tolvane://auth-callback", AUTH_CALLBACK},
      {"tolvane://auth-callback/", AUTH_CALLBACK},
      {"tolvane://auth-callback?code=abc&state=1#access_token=x", AUTH_CALLBACK},
      {"tolvane://auth-callback#", AUTH_CALLBACK},
  });
}

TEST(IsAllowedAuthStart, AcceptsTheApiAuthorizeUrlWithTheOneCallback) {
  const std::string api(settings::API_HOST);
  const std::string path = "/auth/v1/authorize";
  const std::string start = https(api, path + "?provider=github&redirect_to=tolvane://auth-callback");
  struct Case {
    std::string url;
    std::string scheme;
    bool expected;
  };
  const std::vector<Case> cases{
      {start, "tolvane", true},
      {start + "&flow=pkce#ignored", "tolvane", true},
      {https(api, path + "?redirect_to=tolvane%3A%2F%2Fauth-callback"), "tolvane", true},
      {https(upper(api), path + "?redirect_to=tolvane://auth-callback"), "tolvane", true},
      {https(api, ":443" + path + "?redirect_to=tolvane://auth-callback"), "tolvane", true},
      {https(api, "/auth/x/../v1/authorize?redirect_to=tolvane://auth-callback"), "tolvane", true},
      {start, "Tolvane", false},
      {start, "tolvane ", false},
      {start, "", false},
      {start + "&redirect_to=tolvane://auth-callback", "tolvane", false},
      {https(api, path + "?redirect_to=tolvane://auth-callback/"), "tolvane", false},
      {https(api, path + "?redirect_to=tolvane://auth-callback?x=1"), "tolvane", false},
      {https(api, path + "?redirect_to=TOLVANE://auth-callback"), "tolvane", false},
      {https(api, path + "?Redirect_to=tolvane://auth-callback"), "tolvane", false},
      {https(api, path + "?provider=github"), "tolvane", false},
      {https(api, path), "tolvane", false},
      {https(api, path + "/?redirect_to=tolvane://auth-callback"), "tolvane", false},
      {https(api, "/auth/v1/%61uthorize?redirect_to=tolvane://auth-callback"), "tolvane", false},
      {https(settings::APP_HOST, path + "?redirect_to=tolvane://auth-callback"), "tolvane", false},
      {"http://" + api + path + "?redirect_to=tolvane://auth-callback", "tolvane", false},
      {https(api, ":8443" + path + "?redirect_to=tolvane://auth-callback"), "tolvane", false},
      {"https://user@" + api + path + "?redirect_to=tolvane://auth-callback", "tolvane", false},
      {"https://:pw@" + api + path + "?redirect_to=tolvane://auth-callback", "tolvane", false},
      {https("sub." + api, path + "?redirect_to=tolvane://auth-callback"), "tolvane", false},
      {"", "tolvane", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nav::is_allowed_auth_start(c.url, c.scheme), c.expected) << c.url << " / \"" << c.scheme << '"';
  }
}

std::string bridge(std::string_view literal) {
  return std::string(nav::BRIDGE_SCRIPT_PREFIX) + std::string(literal) + ")";
}

TEST(BridgeScript, WrapsTheAppPathAsAJsonStringLiteral) {
  ASSERT_EQ(nav::BRIDGE_SCRIPT_PREFIX.size(), 176u);
  EXPECT_EQ(nav::bridge_script("/"),
            "(function (p) { var n = 0; (function go() { if (window.__tolvaneNavigate) "
            "window.__tolvaneNavigate(p); else if (n++ < 30) setTimeout(go, 100); else location.href = p; "
            "})(); })(\"/\")");
  EXPECT_EQ(nav::bridge_script("/a\"b"),
            "(function (p) { var n = 0; (function go() { if (window.__tolvaneNavigate) "
            "window.__tolvaneNavigate(p); else if (n++ < 30) setTimeout(go, 100); else location.href = p; "
            "})(); })(\"/a\\\"b\")");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/chat/42?x=1&y=2#top", "\"/chat/42?x=1&y=2#top\""},
      {"/a/b/", "\"/a/b/\""},  // the solidus is not escaped
      {"/stra\u00dfe/\u20ac/\U0001F600", "\"/stra\u00dfe/\u20ac/\U0001F600\""},
      {"/\u2028\u2029", "\"/\u2028\u2029\""},
      {"/'</script>", "\"/'</script>\""},
  };
  for (const auto& [path, literal] : cases) {
    const auto script = nav::bridge_script(path);
    ASSERT_TRUE(script) << path;
    EXPECT_EQ(*script, bridge(literal));
    // A JSON reader gets the path back.
    const auto body = std::string_view(*script).substr(nav::BRIDGE_SCRIPT_PREFIX.size());
    EXPECT_EQ(nlohmann::json::parse(body.substr(0, body.size() - 1)).get<std::string>(), path);
  }
}

TEST(BridgeScript, RefusesWhatIsNotAnAppPathOfAtMost512Characters) {
  const std::string path512 = "/" + repeat("\u20ac", 511);  // three bytes each
  EXPECT_EQ(nav::bridge_script(path512), bridge("\"" + path512 + "\""));
  for (const std::string& path :
       {std::string(), std::string("chat"), std::string("//evil.example"), std::string("/a\\b"),
        std::string("/a\nb"), std::string("/a\u0085"), std::string("/\xff"), path512 + "\u20ac"}) {
    EXPECT_EQ(nav::bridge_script(path), std::nullopt) << path;
  }
}

// An app path reaches only the web app's own page; any other page gets the web app loaded instead.
TEST(AppPageDelivery, ScriptOnlyForTheWebAppsPageAndItsUrlElsewhere) {
  const std::string app = "https://" + std::string(tolvane::settings::APP_HOST);
  const std::pair<std::string, bool> pages[] = {
      {app + "/chat", true},
      {app + ":443/chat?x#y", true},  // the default port is no port
      {"https://" + std::string(tolvane::settings::SANDBOX_HOST) + "/chat", false},
      {"http://" + std::string(tolvane::settings::APP_HOST) + "/chat", false},
      {app + ":8443/chat", false},
      {"https://" + std::string(tolvane::settings::APP_HOST) + ".evil.example/chat", false},
      {"tolvane-asset://localhost/index.html", false},
      {"not a url", false},
  };
  for (const auto& [page, expected] : pages) EXPECT_EQ(nav::is_web_app_page(page), expected) << page;

  EXPECT_EQ(nav::app_page_script("/s"), "if (location.origin === \"" + app + "\") " + *nav::bridge_script("/s"));
  EXPECT_EQ(nav::web_app_url("/invite/abc?x=1"), app + "/invite/abc?x=1");
  for (const std::string& refused : {std::string("//evil.example"), std::string("chat"), std::string("/a\\b")}) {
    EXPECT_EQ(nav::app_page_script(refused), std::nullopt) << refused;
    EXPECT_EQ(nav::web_app_url(refused), std::nullopt) << refused;
  }
}

TEST(ChromeInsetScript, RoundsHalvesAwayFromZeroWithinZeroTo200) {
  ASSERT_EQ(nav::CHROME_INSET_SCRIPT_PREFIX.size(), 89u);
  const auto script = [](std::string_view number) {
    return "document.documentElement&&document.documentElement.style.setProperty('--mac-chrome-top','" +
           std::string(number) + "px')";
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::optional<std::string>>> cases{
      {0.0, script("0")},
      {-0.0, script("0")},
      {28.0, script("28")},
      {27.5, script("28")},
      {0.5, script("1")},
      {2.5, script("3")},
      {199.5, script("200")},
      {0.49999999999999994, script("0")},
      {199.49999999999997, script("199")},
      {std::numeric_limits<double>::denorm_min(), script("0")},
      {200.0, script("200")},
      {200.0000001, std::nullopt},
      {std::nextafter(200.0, inf), std::nullopt},
      {-0.1, std::nullopt},
      {-std::numeric_limits<double>::denorm_min(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
  };
  for (const auto& [height, expected] : cases) {
    EXPECT_EQ(nav::chrome_inset_script(height), expected) << height;
  }
}

}  // namespace
