/*
 * Tests the three parts of the setup code through its public calls. Label patterns are checked
 * against a table of pattern, label and expected result. Asset lookup is checked on tiny Brotli
 * streams, both valid and broken. Command access is checked against a fixture whose grant table
 * covers each decision step, including that command keys must match exactly.
 */
#include <tolvane/shell/setup.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tolvane::shell {
namespace {

// A pattern that fails to parse fails the test but still yields an empty pattern, so the remaining
// checks run on.
LabelPattern label(std::string_view text) {
  auto p = parse_label_pattern(text);
  EXPECT_TRUE(p.has_value());
  return p.value_or(LabelPattern{});
}

TEST(LabelPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // The cases cover case sensitivity, empty labels and patterns, stars at either end, repeated
  // stars, backtracking ("a*b*c" against "aXbYbZc"), literal '?' and brackets, and non-ASCII
  // bytes.
  const Case cases[] = {
      {"main", "main", true},     {"main", "Main", false},   {"main", "main2", false},
      {"main", "", false},        {"tab-*", "tab-", true},   {"tab-*", "tab-1", true},
      {"tab-*", "tab-12x", true}, {"tab-*", "tab1", false},  {"tab-*", "Tab-1", false},
      {"tab-*", "xtab-1", false}, {"*", "", true},           {"*", "anything", true},
      {"", "", true},             {"", "a", false},          {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYc!", false}, {"*-*", "tab-", true},
      {"**", "x", true},          {"?", "a", false},         {"[a]", "a", false},
      {"[a]", "[a]", true},       {"ü*", "über", true},      {"*b", "bbb", true},
  };
  for (const auto& c : cases) {
    // The trace puts the pattern and label into any failure message.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
    EXPECT_EQ(matches(label(c.pattern), c.label), c.match);
  }
}

// "hello" as a Brotli stream (uncompressed meta-block), made with the reference encoder.
const std::vector<std::uint8_t> kHello = {0x0f, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03};

// Checks that only exact keys are found and that each lookup decodes anew.
TEST(AssetLookup, ExactKeysAndFreshBuffers) {
  AssetTable table;
  table.assets["/index.html"] = kHello;
  table.assets["/empty"] = {0x3f};  // a valid stream of zero bytes
  auto a = lookup_asset(table, "/index.html");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, "hello");
  auto b = lookup_asset(table, "/index.html");
  ASSERT_TRUE(b.has_value());
  // Differing data pointers show the two results are separate strings, not one shared buffer.
  EXPECT_NE(static_cast<const void*>(a->data()), static_cast<const void*>(b->data()));
  EXPECT_EQ(lookup_asset(table, "/empty"), std::optional<std::string>(""));
  // These keys differ from a stored key only by a missing slash, case, a trailing space,
  // truncation, or by being empty.
  for (const char* key : {"index.html", "/", "/INDEX.html", "/index.html ", "", "/index.htm"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(lookup_asset(table, key).has_value());
  }
}

// Each broken input must give no asset rather than partial text: empty bytes, the stream missing
// its last byte, one extra byte after it, its first byte inverted, and arbitrary bytes.
TEST(AssetLookup, BytesThatDoNotDecompressAreAbsent) {
  const std::vector<std::uint8_t> truncated(kHello.begin(), kHello.end() - 1);
  // With the extra byte the stream decodes completely, but input is left over, so available_in
  // stays nonzero.
  std::vector<std::uint8_t> trailing(kHello.size() + 1, 0x00);  // one byte after the stream
  std::copy(kHello.begin(), kHello.end(), trailing.begin());
  auto flipped = kHello;
  flipped[0] ^= 0xFF;
  const std::vector<std::uint8_t> cases[] = {{}, truncated, trailing, flipped, {0xFF, 0xFF, 0xFF, 0xFF}};
  for (const auto& bytes : cases) {
    AssetTable table;
    table.assets["/index.html"] = bytes;
    // The input size is streamed into the failure message to tell which case failed.
    EXPECT_FALSE(lookup_asset(table, "/index.html").has_value()) << bytes.size();
  }
}

// ---------------------------------------------------------------- command access

class AccessCheck : public ::testing::Test {
 protected:
  // "run" is allowed to local pages and to the remote pattern in windows "main" and "tab-*".
  // "webview_only" has only a web-view pattern. "not_local" copies run's grants and adds a local
  // deny.
  void SetUp() override {
    auto remote = url::parse_url_pattern("https://app.example/*");
    ASSERT_TRUE(remote.has_value()) << remote.error().message;
    auto windows = std::vector<LabelPattern>{label("main"), label("tab-*")};
    GrantTable grants;
    grants.allowed_commands["plugin:a|run"] = {
        CommandGrant{LocalOrigin{}, windows, {}, std::nullopt},
        CommandGrant{RemoteOrigin{*remote}, windows, {}, std::nullopt},
    };
    // Only web-view patterns: the window label does not matter.
    grants.allowed_commands["plugin:a|webview_only"] = {
        CommandGrant{RemoteOrigin{*remote}, {}, {label("view-*")}, std::nullopt},
    };
    // Allowed remotely, but denied for the local pages.
    grants.allowed_commands["plugin:a|not_local"] = grants.allowed_commands["plugin:a|run"];
    // The deny grant's "*" window pattern plays no part, since check_access judges denials by
    // origin only.
    grants.denied_commands["plugin:a|not_local"] = {CommandGrant{LocalOrigin{}, {label("*")}, {}, std::nullopt}};
    // The manifest table is left empty because check_access reads only the grants.
    authority = make_command_authority({}, std::move(grants));
  }

  // Builds the request with its fields in the order command, window, web-view label, origin.
  std::expected<std::vector<const CommandGrant*>, AccessDenied> check(std::string command, std::string window,
                                                                      std::string webview, PageOrigin origin) {
    return check_access(authority, AccessRequest{std::move(command), std::move(window), std::move(webview),
                                                 std::move(origin)});
  }

  // A URL that fails to parse fails the test and yields a default Url.
  static url::Url page(std::string_view text) {
    auto u = url::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u.value_or(url::Url{});
  }

  CommandAuthority authority;
};

TEST_F(AccessCheck, DecisionSteps) {
  // Local page: only the local grant matches.
  auto local = check("plugin:a|run", "main", "main", LocalPage{});
  ASSERT_TRUE(local.has_value());
  ASSERT_EQ(local->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LocalOrigin>((*local)[0]->origin));
  // The result points into the authority's own table, not at a copy.
  EXPECT_EQ((*local)[0], &authority.grants.allowed_commands.at("plugin:a|run")[0]);

  // Remote page: only the remote grant matches.
  auto remote = check("plugin:a|run", "tab-3", "tab-3", page("https://app.example/x?y#z"));
  ASSERT_TRUE(remote.has_value());
  ASSERT_EQ(remote->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RemoteOrigin>((*remote)[0]->origin));

  // No entry.
  auto unknown = check("plugin:a|other", "main", "main", LocalPage{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().reason, DenyReason::NotGranted);
  EXPECT_EQ(unknown.error().message, "command \"plugin:a|other\" not allowed");

  // Entry, but not for this origin, or not for this window.
  auto other_origin = check("plugin:a|run", "main", "main", page("https://evil.example/"));
  ASSERT_FALSE(other_origin.has_value());
  EXPECT_EQ(other_origin.error().reason, DenyReason::NotAllowed);
  // Only the origin appears in the message, without the page's path.
  EXPECT_EQ(other_origin.error().message,
            "command \"plugin:a|run\" not allowed on window \"main\" for origin https://evil.example");
  // "Main" fails because window patterns are case-sensitive.
  auto other_window = check("plugin:a|run", "Main", "Main", LocalPage{});
  ASSERT_FALSE(other_window.has_value());
  EXPECT_EQ(other_window.error().message, "command \"plugin:a|run\" not allowed on window \"Main\" for a local page");

  // A web-view pattern is enough on its own.
  EXPECT_TRUE(check("plugin:a|webview_only", "whatever", "view-1", page("https://app.example/")).has_value());
  // "main" fits neither the grant's only pattern, "view-*", nor any window pattern, since it has
  // none.
  EXPECT_FALSE(check("plugin:a|webview_only", "main", "main", page("https://app.example/")).has_value());

  // The denied table is consulted first, and only for the origins it names.
  auto denied = check("plugin:a|not_local", "main", "main", LocalPage{});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().reason, DenyReason::Denied);
  // The same command passes from the remote origin, which the deny grant does not name.
  EXPECT_TRUE(check("plugin:a|not_local", "main", "main", page("https://app.example/")).has_value());
}

TEST_F(AccessCheck, CommandKeysMatchExactly) {
  // Variants differing in case, a trailing space, truncation, an extra segment, or being empty.
  for (const char* key : {"plugin:a|Run", "plugin:a|run ", "plugin:A|run", "plugin:a|ru", "plugin:a|run|x", ""}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(check(key, "main", "main", LocalPage{}).has_value());
  }
}

}  // namespace
}  // namespace tolvane::shell
