/*
 * Checks the command-access table built from the embedded assets. The suite builds the shell setup
 * once and shares its CommandAuthority across all tests. The tests compare the allowed table with
 * GRANTED_COMMANDS and each plugin manifest's permissions and default set. They then run every
 * granted key through check_access over a grid of page origins and window labels, and confirm that
 * every other manifest command, and a set of near-miss keys, is refused.
 */
#include <tolvane/build_settings.hpp>
#include <tolvane/config.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tolvane_config {
namespace {

namespace settings = tolvane::settings;
using tolvane::shell::AccessRequest;
using tolvane::shell::LocalPage;
using tolvane::shell::PageOrigin;

class Grants : public ::testing::Test {
 protected:
  // Runs once for the whole suite; the authority is moved out of the built setup into a heap
  // object that every test reads through the static pointer until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto built = build_shell_setup(make_asset_table());
    ASSERT_TRUE(built.has_value()) << built.error().message;
    authority = new tolvane::shell::CommandAuthority(std::move(built->authority));
  }
  static void TearDownTestSuite() {
    delete authority;
    authority = nullptr;
  }
  // The window label fills both the second and third places of the request, as the direct
  // check_access calls below do; only success or failure is kept, and the error is dropped.
  static bool allowed(std::string_view key, std::string_view window, const PageOrigin& origin) {
    return check_access(*authority, AccessRequest{std::string(key), std::string(window), std::string(window), origin})
        .has_value();
  }
  static tolvane::shell::CommandAuthority* authority;
};
// Out-of-class definition of the static member, required because it is not inline.
tolvane::shell::CommandAuthority* Grants::authority = nullptr;

// A text that fails to parse records a non-fatal failure naming it and yields a default Url, so
// the page table is still built and each row is still checked.
PageOrigin page(const std::string& text) {
  auto u = tolvane::url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(tolvane::url::Url{});
}

// The key list is taken in the map's iteration order and must equal GRANTED_COMMANDS, which must
// itself be sorted, so both must hold the same keys in the same sorted order.
TEST_F(Grants, TableShape) {
  const auto& g = authority->grants;
  EXPECT_FALSE(g.has_app_manifest);
  EXPECT_TRUE(g.denied_commands.empty());
  EXPECT_TRUE(g.command_scopes.empty());
  EXPECT_TRUE(g.global_scopes.empty());

  std::vector<std::string> keys;
  for (const auto& [key, _] : g.allowed_commands) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<std::string>(GRANTED_COMMANDS.begin(), GRANTED_COMMANDS.end()));
  EXPECT_TRUE(std::is_sorted(GRANTED_COMMANDS.begin(), GRANTED_COMMANDS.end()));

  // Each key has exactly two grants, local first and remote second. The remote pattern is https on
  // APP_HOST with an empty port pattern and wildcard path, search and hash. No granted key may
  // mention tolvane-files.
  for (const auto& [key, grants] : g.allowed_commands) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key.find("tolvane-files"), std::string::npos);
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<tolvane::shell::LocalOrigin>(grants[0].origin));
    ASSERT_TRUE(std::holds_alternative<tolvane::shell::RemoteOrigin>(grants[1].origin));
    const auto& pattern = std::get<tolvane::shell::RemoteOrigin>(grants[1].origin).pattern;
    EXPECT_EQ(pattern.protocol.pattern, "https");
    EXPECT_EQ(pattern.hostname.pattern, settings::APP_HOST);
    EXPECT_EQ(pattern.port.pattern, "");
    EXPECT_EQ(pattern.pathname.pattern, "/*");
    EXPECT_EQ(pattern.search.pattern, "*");
    EXPECT_EQ(pattern.hash.pattern, "*");
    for (const auto& grant : grants) {
      std::vector<std::string> windows;
      for (const auto& w : grant.windows) windows.push_back(w.text);
      // Both grants name the same two window patterns, in this order, with no webviews and no
      // scope.
      EXPECT_EQ(windows, (std::vector<std::string>{"main", "tab-*"}));
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope.has_value());
    }
  }
}

// The manifest names come out in map order, hence the alphabetical list of eighteen.
TEST_F(Grants, Manifests) {
  const auto& m = authority->manifests;
  std::vector<std::string> names;
  for (const auto& [name, _] : m) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"app", "core", "deep-link", "dialog", "event", "image", "menu", "opener",
                                             "path", "resources", "tolvane-auth", "tolvane-files", "tolvane-keyboard",
                                             "tolvane-push", "tray", "updater", "webview", "window"}));

  struct Plugin {
    const char* name;
    std::vector<std::string> commands;
    std::vector<std::string> default_set;
  };
  const Plugin plugins[] = {
      {"tolvane-auth", {"apple_sign_in", "web_auth"}, {"allow-web-auth", "allow-apple-sign-in"}},
      {"tolvane-files", {}, {}},
      {"tolvane-keyboard", {"set_accessory_bar_visible"}, {"allow-set-accessory-bar-visible"}},
      {"tolvane-push", {"open_settings", "register", "status"},
       {"allow-register", "allow-status", "allow-open-settings"}},
  };
  for (const auto& plugin : plugins) {
    SCOPED_TRACE(plugin.name);
    tolvane::shell::PluginManifest expected;
    // The expected default set is the identifier "default", an empty second field, and the
    // plugin's default permission ids in their listed order.
    expected.default_set = {"default", "", plugin.default_set};
    for (const auto& command : plugin.commands) {
      // Each command yields an allow and a deny permission with underscores turned into dashes,
      // e.g. "set_accessory_bar_visible" gives "allow-set-accessory-bar-visible" and
      // "deny-set-accessory-bar-visible".
      std::string dashed = command;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      tolvane::shell::PluginPermission allow;
      allow.identifier = "allow-" + dashed;
      allow.allowed_commands = {command};
      tolvane::shell::PluginPermission deny;
      deny.identifier = "deny-" + dashed;
      deny.denied_commands = {command};
      expected.permissions.emplace(allow.identifier, allow);
      expected.permissions.emplace(deny.identifier, deny);
    }
    EXPECT_EQ(m.at(plugin.name), expected);

    // The allowed table holds exactly what the plugin's default set allows.
    std::set<std::string> by_default, granted;
    // Turns each default permission's commands into table keys, e.g. tolvane-push's
    // "allow-register" gives "plugin:tolvane-push|register"; tolvane-files has none, so it must
    // have no granted keys.
    for (const auto& id : plugin.default_set)
      for (const auto& c : m.at(plugin.name).permissions.at(id).allowed_commands)
        by_default.insert("plugin:" + std::string(plugin.name) + "|" + c);
    for (const auto& [key, _] : authority->grants.allowed_commands)
      if (key.starts_with("plugin:" + std::string(plugin.name) + "|")) granted.insert(key);
    EXPECT_EQ(granted, by_default);
  }
}

// Every granted key is tried from each of the 16 pages in each of the 8 windows; access is
// expected exactly when both the page and the window are marked granted.
TEST_F(Grants, Matrix) {
  const std::string app(settings::APP_HOST);
  struct Page {
    std::string name;
    PageOrigin origin;
    bool granted;
  };
  // Port 443 is the https default, so it matches the empty port pattern while 8443 does not;
  // credentials do not change the outcome, but scheme, subdomain and host suffix do.
  const Page pages[] = {
      {"app root", page("https://" + app + "/"), true},
      {"app path, query, fragment", page("https://" + app + "/chat/room/7?tab=files&x=%20#msg-12"), true},
      {"app empty query and fragment", page("https://" + app + "/settings?#"), true},
      {"app :443", page("https://" + app + ":443/chat"), true},
      {"app with credentials", page("https://user:secret@" + app + "/chat"), true},
      {"local page", LocalPage{}, true},
      {"app :8443", page("https://" + app + ":8443/chat"), false},
      {"http app", page("http://" + app + "/chat"), false},
      {"wss app", page("wss://" + app + "/chat"), false},
      {"subdomain", page("https://sub." + app + "/chat"), false},
      {"api host", page("https://" + std::string(settings::API_HOST) + "/"), false},
      {"sandbox host", page("https://" + std::string(settings::SANDBOX_HOST) + "/"), false},
      {"challenge host", page("https://" + std::string(settings::CHALLENGE_HOST) + "/"), false},
      {"suffix host", page("https://" + app + ".evil.example/"), false},
      {"about:blank", page("about:blank"), false},
      {"deep link", page("tolvane://open?path=/chat"), false},
  };
  struct Window {
    const char* label;
    bool granted;
  };
  // "tab-" passes because "tab-*" also matches an empty remainder; "Main" and "tab1" fail because
  // label matching is case-sensitive and literal.
  const Window windows[] = {{"main", true}, {"tab-1", true},  {"tab-42", true}, {"tab-", true},
                            {"Main", false}, {"tab1", false}, {"other", false}, {"", false}};
  for (auto key : GRANTED_COMMANDS) {
    for (const auto& p : pages) {
      for (const auto& w : windows) {
        SCOPED_TRACE(std::string(key) + " / " + p.name + " / " + w.label);
        EXPECT_EQ(allowed(key, w.label, p.origin), p.granted && w.granted);
      }
    }
  }
}

TEST_F(Grants, EverythingElseIsRefused) {
  const PageOrigin app = page("https://" + std::string(settings::APP_HOST) + "/chat");
  // Every command that any manifest lists, except the eight keys.
  std::size_t refused = 0;
  // Every command any permission allows is built into a key and checked from both the app page and
  // a local page, so `refused` counts key-and-origin pairs, not distinct commands.
  for (const auto& [name, manifest] : authority->manifests) {
    for (const auto& [id, permission] : manifest.permissions) {
      for (const auto& command : permission.allowed_commands) {
        std::string key = "plugin:" + name + "|" + command;
        bool granted = std::find(GRANTED_COMMANDS.begin(), GRANTED_COMMANDS.end(), key) != GRANTED_COMMANDS.end();
        for (const PageOrigin& origin : {app, PageOrigin{LocalPage{}}}) {
          SCOPED_TRACE(key);
          auto result = check_access(*authority, AccessRequest{key, "main", "main", origin});
          EXPECT_EQ(result.has_value(), granted);
          if (!granted) {
            ++refused;
            // A refusal must give the NotGranted reason and a message that contains the refused
            // key.
            EXPECT_EQ(result.error().reason, tolvane::shell::DenyReason::NotGranted);
            EXPECT_NE(result.error().message.find(key), std::string::npos);
          }
        }
      }
    }
  }
  EXPECT_GT(refused, 40u);
  // Keys outside the manifests: a missing "plugin:" prefix, a trailing space, changed case in the
  // command or plugin name, and the empty key must all be refused even from the app page in
  // "main".
  for (const char* key : {"plugin:window|close", "plugin:dialog|message", "plugin:deep-link|get_current",
                          "plugin:opener|open_url", "plugin:updater|check", "plugin:tolvane-files|anything",
                          "plugin:tolvane-push|unregister", "tolvane-push|register", "plugin:tolvane-push|register ",
                          "plugin:tolvane-push|Register", "plugin:TOLVANE-PUSH|register", ""}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(allowed(key, "main", app));
  }
}

}  // namespace
}  // namespace tolvane_config
