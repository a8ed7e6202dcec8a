/*
 * Checks the URL-pattern parser and matcher in two parts. Hand-written cases pin down
 * constructor-string defaults, matching against one origin, wildcard groups and escapes,
 * canonicalisation of fixed text, the error messages for refused syntax, and dictionary input with
 * a base URL. The second part loads the Web Platform Tests pattern data, turns lone surrogate
 * escapes into U+FFFD so the strict JSON parser accepts it, and keeps only cases without group
 * syntax or options. For each kept case it works out any pattern string the data leaves unstated,
 * runs parse_url_pattern and exec, and reports every mismatch separately.
 */
#include <tolvane/urlpattern.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tolvane::url {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------- the patterns we rely on

UrlPattern must_parse(std::string_view text) {
  // On failure it records a non-fatal failure and returns a default UrlPattern, so the calling
  // test keeps going; error() is read only when parsing failed.
  auto p = parse_url_pattern(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().message);
  return p.value_or(UrlPattern{});
}

TEST(UrlPattern, ConstructorStringDefaults) {
  auto p = must_parse("https://app.example/*");
  EXPECT_EQ(p.protocol.pattern, "https");
  EXPECT_EQ(p.username.pattern, "*");
  EXPECT_EQ(p.password.pattern, "*");
  EXPECT_EQ(p.hostname.pattern, "app.example");
  EXPECT_EQ(p.port.pattern, "");  // a hostname without a port means the default port
  EXPECT_EQ(p.pathname.pattern, "/*");
  EXPECT_EQ(p.search.pattern, "*");
  EXPECT_EQ(p.hash.pattern, "*");

  // Later components named: the ones in between become empty, not wildcards.
  auto q = must_parse("https://app.example/a?b");
  // Components after the last one named stay wildcards, so naming the search leaves the hash "*".
  EXPECT_EQ(q.search.pattern, "b");
  EXPECT_EQ(q.hash.pattern, "*");
  // Naming only a hash makes the pathname "/" and the search empty, because they come before the
  // named hash.
  auto h = must_parse("https://app.example#top");
  EXPECT_EQ(h.pathname.pattern, "/");
  EXPECT_EQ(h.search.pattern, "");
  EXPECT_EQ(h.hash.pattern, "top");
  // An explicit wildcard port, and a scheme-default port that is dropped.
  EXPECT_EQ(must_parse("https://app.example:*/*").port.pattern, "*");
  // 443 is the https default and gives an empty port pattern, while 8080 is not the http default
  // and is kept.
  EXPECT_EQ(must_parse("https://app.example:443/*").port.pattern, "");
  EXPECT_EQ(must_parse("http://app.example:8080/*").port.pattern, "8080");
}

TEST(UrlPattern, MatchesPagesOfOneOrigin) {
  auto p = must_parse("https://app.example/*");
  struct Case {
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"https://app.example/", true},
      {"https://app.example", true},
      {"https://app.example/chat/room?x=1#m", true},
      {"https://app.example/?", true},
      {"https://app.example/#", true},
      {"https://APP.Example/x", true},        // the URL parser lower-cases the host
      {"https://app.example:443/x", true},     // default port, dropped by the parser
      {"https://user:pw@app.example/x", true}, // credentials are wildcards
      {"https://app.example:8443/x", false},
      {"http://app.example/x", false},
      {"wss://app.example/x", false},
      {"https://sub.app.example/x", false},
      {"https://app.example.evil/x", false},
      {"https://evilapp.example/x", false},
      {"https://app.exampl/x", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Both the string overload and the parsed-Url overload must agree; "not a url" does not parse,
    // so only the string overload runs for it and must give false.
    EXPECT_EQ(matches(p, c.url), c.match);
    if (auto u = parse(c.url)) {
      EXPECT_EQ(matches(p, *u), c.match);
    }
  }
}

TEST(UrlPattern, WildcardGroupsAndEscapes) {
  auto p = must_parse("https://*.example/a/*/b/*");
  // Each "*" becomes a group named by its position within its component, "0" then "1"; a wildcard
  // spans "." and "/", so the hostname group is "x.y" and the path groups are "1/2" and "3/4", and
  // search.input has no leading "?".
  auto m = exec(p, "https://x.y.example/a/1/2/b/3/4?q");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->hostname.groups, (std::vector<std::pair<std::string, std::string>>{{"0", "x.y"}}));
  EXPECT_EQ(m->pathname.groups, (std::vector<std::pair<std::string, std::string>>{{"0", "1/2"}, {"1", "3/4"}}));
  EXPECT_EQ(m->search.input, "q");
  EXPECT_EQ(m->search.groups, (std::vector<std::pair<std::string, std::string>>{{"0", "q"}}));

  // Escaped pattern characters are fixed text.
  UrlPatternInit escaped;
  // The backslashes escape "*", ":", "(" and ")"; the stored pattern keeps them, while matching
  // treats the escaped characters as literal text.
  escaped.pathname = "/a\\*b\\:c\\(d\\)";
  auto e = parse_url_pattern(escaped);
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_EQ(e->pathname.pattern, "/a\\*b\\:c\\(d\\)");
  EXPECT_TRUE(matches(*e, "https://h/a*b:c(d)"));
  EXPECT_FALSE(matches(*e, "https://h/axb:c(d)"));
}

TEST(UrlPattern, CanonicalisesFixedText) {
  // Fixed text is canonicalised like a URL: the scheme is lower-cased, the non-ASCII hostname
  // becomes its lower-case xn-- form, spaces in the path are percent-encoded, and "/./x/../y"
  // resolves to "/y".
  auto p = must_parse("HTTPS://BÜCHER.example/Pfad mit Leer/./x/../y");
  EXPECT_EQ(p.protocol.pattern, "https");
  EXPECT_EQ(p.hostname.pattern, "xn--bcher-kva.example");
  EXPECT_EQ(p.pathname.pattern, "/Pfad%20mit%20Leer/y");
  // The URL being matched is canonicalised the same way, so its raw spaces and non-ASCII host
  // compare equal to the stored pattern.
  EXPECT_TRUE(matches(p, "https://bücher.example/Pfad mit Leer/y"));
}

TEST(UrlPattern, RefusesUnsupportedSyntax) {
  struct Case {
    const char* pattern;
    const char* says;
  };
  const Case cases[] = {
      {"https://app.example/:id", "named groups"},
      {"https://app.example/(\\d+)", "regexp groups"},
      {"https://app.example/{a}", "{...}"},
      {"https://app.example/{a}?", "{...}"},
      {"https://app.example/*?q", "\"?\""},
      {"https://app.example/*+", "\"+\""},
      {"https://app.example/**", "\"*\" modifier"},
      {"https://*.example:*/x+", "\"+\""},
      {"/relative/*", "base URL"},
      {"https://app.example:99999/", "port"},
      {"https://app example/", "hostname"},
      {"https://app.example/\\", "syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = parse_url_pattern(c.pattern);
    ASSERT_FALSE(p.has_value());
    // The message must name the refused construct.
    EXPECT_NE(p.error().message.find(c.says), std::string::npos) << p.error().message;
    // It must also quote the whole pattern text.
    EXPECT_NE(p.error().message.find(c.pattern), std::string::npos) << p.error().message;
  }
  UrlPatternInit named;
  named.hostname = ":sub.example";
  // A dictionary member is checked for group syntax just like a constructor string, so a leading
  // ":" before a letter in the hostname is refused.
  EXPECT_FALSE(parse_url_pattern(named).has_value());
}

TEST(UrlPattern, DictionaryAndBaseUrl) {
  UrlPatternInit init;
  init.pathname = "/docs/*";
  // The base URL supplies the protocol and hostname that the dictionary leaves out; its query and
  // fragment do not become the search and hash patterns.
  init.base_url = "https://app.example/x?y#z";
  auto p = parse_url_pattern(init);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->protocol.pattern, "https");
  EXPECT_EQ(p->hostname.pattern, "app.example");
  EXPECT_EQ(p->search.pattern, "*");  // more specific than the pathname: not inherited
  EXPECT_TRUE(matches(*p, "https://app.example/docs/a?b"));
  EXPECT_FALSE(matches(*p, "https://app.example/other"));

  // A relative constructor string is resolved against the second argument, which fixes the origin:
  // another host no longer matches.
  auto r = parse_url_pattern("/docs/*", "https://app.example/");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(matches(*r, "https://app.example/docs/1"));
  EXPECT_FALSE(matches(*r, "https://other.example/docs/1"));
}

// ---------------------------------------------------------------- Web Platform Tests data

// The data holds lone UTF-16 surrogate escapes that a strict JSON parser refuses; they become
// U+FFFD, as a browser's USVString conversion makes them.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex_at = [&](std::size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // An escaped backslash is copied as a pair, so a following "u" is never read as the start of
    // an escape.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += "\\\\";
      i += 2;
      continue;
    }
    long cp = hex_at(i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      long low = hex_at(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += text.substr(i, 12);
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    // A low surrogate reaching this point had no high surrogate before it.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Bytes from 0x80 up count so that a ":" before any UTF-8 lead byte is read as a named group;
// digits do not count, so a port such as ":8080" is not group syntax.
bool is_identifier_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}

// Group syntax in a pattern text, read with "\x" as an escaped character: "(", ")", "{", "}",
// a modifier after "*" ("*?", "*+", "**"), or ":" before an identifier character (a named group).
bool uses_group_syntax(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Skipping the escaped character keeps "\(" or "\*" from counting as group syntax.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '(' || c == ')' || c == '{' || c == '}') return true;
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '*' && (next == '*' || next == '?' || next == '+')) return true;
    // ":" before an identifier character starts a named group, the "named groups" error the parser
    // gives.
    if (c == ':' && i + 1 < s.size() && is_identifier_char(static_cast<unsigned char>(next))) return true;
  }
  return false;
}

const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

// Copies only the members present; a missing key leaves the optional empty, which differs from an
// empty string.
UrlPatternInit to_init(const json& j) {
  UrlPatternInit init;
  auto take = [&](const char* key, std::optional<std::string>& out) {
    if (j.contains(key)) out = j[key].get<std::string>();
  };
  take("protocol", init.protocol);
  take("username", init.username);
  take("password", init.password);
  take("hostname", init.hostname);
  take("port", init.port);
  take("pathname", init.pathname);
  take("search", init.search);
  take("hash", init.hash);
  take("baseURL", init.base_url);
  return init;
}

// Any name not listed falls through to hash; callers pass only names from kComponents.
const PatternComponent& component_of(const UrlPattern& p, std::string_view name) {
  if (name == "protocol") return p.protocol;
  if (name == "username") return p.username;
  if (name == "password") return p.password;
  if (name == "hostname") return p.hostname;
  if (name == "port") return p.port;
  if (name == "pathname") return p.pathname;
  if (name == "search") return p.search;
  return p.hash;
}

const ComponentMatch& component_of(const UrlPatternMatch& m, std::string_view name) {
  if (name == "protocol") return m.protocol;
  if (name == "username") return m.username;
  if (name == "password") return m.password;
  if (name == "hostname") return m.hostname;
  if (name == "port") return m.port;
  if (name == "pathname") return m.pathname;
  if (name == "search") return m.search;
  return m.hash;
}

// The WPT harness's rule for a pattern string that the data does not state.
std::string expected_pattern(const json& entry, const std::string& component) {
  // No pattern arguments stand for one empty dictionary, the same rule run_case uses.
  const json pattern = entry["pattern"].empty() ? json::array({json::object()}) : entry["pattern"];
  // When the data states the component in expected_obj, that value is the answer and the rules
  // below are not used.
  if (entry.contains("expected_obj") && entry["expected_obj"].is_object() &&
      entry["expected_obj"].contains(component))
    return entry["expected_obj"][component].get<std::string>();
  std::optional<Url> base;
  // The base comes from the dictionary's baseURL or from a second string argument; value() throws
  // if it does not parse, and the test loop reports that as an exception for this case.
  if (pattern[0].is_object() && pattern[0].contains("baseURL")) base = parse(pattern[0]["baseURL"].get<std::string>()).value();
  else if (pattern.size() > 1 && pattern[1].is_string()) base = parse(pattern[1].get<std::string>()).value();
  // For each component, the components before it in inheritance order: if the dictionary names any
  // of them, the unnamed one becomes "*" instead of coming from the base. With only a pathname and
  // a base, search gives "*" while protocol still comes from the base.
  static const std::map<std::string, std::vector<std::string>> earlier = {
      {"protocol", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"username", {}},
      {"password", {}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
  };
  // A component the data lists as exactly empty expects "" whatever else the entry says.
  if (entry.contains("exactly_empty_components")) {
    for (const auto& c : entry["exactly_empty_components"])
      if (c == component) return "";
  }
  if (pattern[0].is_object() && pattern[0].contains(component) && !pattern[0][component].get<std::string>().empty())
    return pattern[0][component].get<std::string>();
  if (pattern[0].is_object()) {
    for (const auto& e : earlier.at(component))
      if (pattern[0].contains(e)) return "*";
  }
  // username and password never inherit from the base and fall through to "*".
  if (base && component != "username" && component != "password") {
    if (component == "protocol") return base->scheme;
    if (component == "hostname") return base->hostname();
    if (component == "port") return base->port_string();
    if (component == "pathname") return base->pathname();
    // The getters include the leading "?" or "#", which pattern strings omit; an empty getter
    // stays "".
    if (component == "search") return base->search().empty() ? "" : base->search().substr(1);
    if (component == "hash") return base->hash().empty() ? "" : base->hash().substr(1);
  }
  return "*";
}

// Runs one case; returns the reason of a failure, or nothing when it passes.
std::optional<std::string> run_case(const json& entry) {
  // No argument at all is an empty dictionary, as in the standard's IDL.
  const json args = entry["pattern"].empty() ? json::array({json::object()}) : entry["pattern"];
  // Starts as an error so the variable exists before the branch; each branch replaces it.
  Result<UrlPattern> pattern = std::unexpected(ParseError{"no pattern"});
  if (args[0].is_string()) {
    // A string with a second argument is a pattern plus a base-URL string.
    pattern = args.size() > 1 ? parse_url_pattern(args[0].get<std::string>(), args[1].get<std::string>())
                              : parse_url_pattern(args[0].get<std::string>());
  } else if (args.size() > 1) {
    pattern = std::unexpected(ParseError{"a dictionary with a separate base URL"});  // a TypeError
  } else {
    pattern = parse_url_pattern(to_init(args[0]));
  }
  // An expected error passes only if parsing failed; no pattern strings are compared.
  if (entry.contains("expected_obj") && entry["expected_obj"] == "error") {
    if (pattern) return "parsed, expected an error";
    return std::nullopt;
  }
  if (!pattern) return "error: " + pattern.error().message;
  // Each component's pattern string must equal the expected one; the first mismatch is reported.
  for (const char* component : kComponents) {
    auto expected = expected_pattern(entry, component);
    const auto& actual = component_of(*pattern, component).pattern;
    if (actual != expected) return std::string(component) + " pattern " + actual + " != " + expected;
  }
  // Entries without inputs check construction only.
  if (!entry.contains("inputs")) return std::nullopt;

  // An empty inputs list stands for one empty dictionary, as with the pattern arguments.
  const json inputs = entry["inputs"].empty() ? json::array({json::object()}) : entry["inputs"];
  if (entry.contains("expected_match") && entry["expected_match"] == "error") {
    // The standard's only such case: a dictionary input with a separate base URL.
    if (inputs[0].is_object() && inputs.size() > 1) return std::nullopt;
    return "expected a matching error";
  }
  std::optional<UrlPatternMatch> match;
  if (inputs[0].is_string()) {
    match = inputs.size() > 1 ? exec(*pattern, inputs[0].get<std::string>(), inputs[1].get<std::string>())
                              : exec(*pattern, inputs[0].get<std::string>());
  } else {
    match = exec(*pattern, to_init(inputs[0]));
  }
  const json& expected = entry["expected_match"];
  // A null expected_match means the input must not match.
  if (expected.is_null()) return match ? std::optional<std::string>("matched, expected no match") : std::nullopt;
  if (!match) return "no match, expected one";
  for (const char* component : kComponents) {
    std::string want_input;
    std::map<std::string, std::string> want_groups;
    // A component left out of the expected match expects an empty input and one group "0" holding
    // "", what a "*" gives for an empty component; a component listed as exactly empty expects no
    // groups at all.
    if (expected.contains(component)) {
      want_input = expected[component]["input"].get<std::string>();
      for (const auto& [k, v] : expected[component]["groups"].items()) {
        // ComponentMatch groups hold only strings, so a null group value in the data cannot match
        // and is reported as a failure.
        if (v.is_null()) return "a group without a value";
        want_groups[k] = v.get<std::string>();
      }
    } else {
      bool empty = false;
      if (entry.contains("exactly_empty_components"))
        for (const auto& c : entry["exactly_empty_components"]) empty = empty || c == component;
      if (!empty) want_groups["0"] = "";
    }
    const auto& got = component_of(*match, component);
    // Compared as maps, so group order does not matter.
    std::map<std::string, std::string> got_groups(got.groups.begin(), got.groups.end());
    if (got.input != want_input) return std::string(component) + " input " + got.input + " != " + want_input;
    if (got_groups != want_groups) return std::string(component) + " groups differ";
  }
  return std::nullopt;
}

// Cases that use only what we support: a constructor string or a dictionary, optionally with a
// base-URL string, no options object (ignoreCase), and no group syntax in any pattern text.
bool in_supported_subset(const json& entry) {
  const json& args = entry["pattern"];
  // No arguments stand for an empty dictionary, which is always supported.
  if (args.empty()) return true;
  if (args.size() > 2) return false;
  // A second argument must be a base-URL string; anything else is an options object.
  if (args.size() == 2 && !args[1].is_string()) return false;
  if (args[0].is_string()) return !uses_group_syntax(args[0].get<std::string>());
  if (!args[0].is_object()) return false;
  for (const auto& [key, value] : args[0].items()) {
    if (!value.is_string()) return false;  // an options member such as ignoreCase
    // baseURL is a URL rather than a pattern, so its text is not checked for group syntax.
    if (key != "baseURL" && uses_group_syntax(value.get<std::string>())) return false;
  }
  return true;
}

TEST(UrlPatternWpt, SupportedSubsetOfTheConformanceData) {
  std::ifstream file(std::string(TOLVANE_TESTDATA_DIR) + "/wpt/urlpatterntestdata.json");
  ASSERT_TRUE(file) << "missing WPT data under " << TOLVANE_TESTDATA_DIR;
  std::stringstream text;
  text << file.rdbuf();
  // A lenient parse: broken JSON becomes a discarded value, which the next assertion catches.
  json data = json::parse(replace_lone_surrogates(text.str()), nullptr, false);
  ASSERT_FALSE(data.is_discarded());

  // Cases that fail for a reason we accept, by position in the data.
  const std::map<std::size_t, std::string> known = {};

  // total counts object entries, ran those in the supported subset, and passed those that run_case
  // accepts.
  std::size_t total = 0, ran = 0, passed = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const json& entry = data[i];
    if (!entry.is_object()) continue;
    ++total;
    if (!in_supported_subset(entry)) continue;
    ++ran;
    std::optional<std::string> failure;
    // An exception from JSON access or from a base URL that does not parse fails only this case,
    // so the loop goes on to the rest.
    try {
      failure = run_case(entry);
    } catch (const std::exception& e) {
      failure = std::string("exception: ") + e.what();
    }
    if (!failure) {
      ++passed;
      continue;
    }
    // A case listed by index in known is an accepted failure and adds no test failure.
    if (known.contains(i)) continue;
    // Each failure is reported separately with the whole entry dumped, so one bad case does not
    // hide the others.
    ADD_FAILURE() << "case " << i << " " << entry.dump() << ": " << *failure;
  }
  std::cout << "[ wpt      ] urlpattern: " << total << " cases, " << ran << " in the supported subset, " << passed
            << " passed, " << known.size() << " known failures\n";
  // Guards against the data or the subset filter shrinking so far that the loop passes with almost
  // nothing checked.
  EXPECT_GT(ran, 100u);
}

}  // namespace
}  // namespace tolvane::url
