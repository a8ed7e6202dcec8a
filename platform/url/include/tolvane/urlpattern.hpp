// URL patterns after the WHATWG URL Pattern standard, restricted to fixed text and "*" wildcards.
//
// Supported syntax, in a constructor string ("https://app.example/*") and in every component of a
// URLPatternInit-like record:
//   - fixed text: any character that is not special to the pattern syntax, and escaped characters
//     ("\\:" "\\*" "\\?" "\\(" ...), which stand for themselves;
//   - "*": a full wildcard (any run of characters, empty included), numbered as group "0", "1", ...
// Refused with a ParseError at parse time:
//   - named groups (":name"), regexp groups ("(...)"), grouping braces ("{...}");
//   - modifiers ("?", "+", or "*" directly after a "*");
//   - an unbalanced "\\" at the end, and anything else the standard refuses (bad protocol, port, ...).
// In a constructor string the separators keep their standard meaning: "://" after the protocol,
// "@" and ":" in the authority, "/" before the path, "?" before the search and "#" before the hash
// (a "?" right after a "*" is a modifier, so "/*?q" is refused). Options (ignoreCase) are not
// supported: matching is case-sensitive after canonicalisation, as the standard's default.
//
// Components that a constructor string does not name get the standard's defaults: components
// before the first named one are taken from the base URL or "*", components after the last named
// one are "*" unless a later component is named, in which case they are "" (so "https://host/*"
// has username, password, search and hash "*" and port "": a URL on the default port matches,
// because the URL parser drops it, and any other port does not). Fixed text is canonicalised the
// way the standard canonicalises it: protocol lower-cased and checked, hostname through the host
// parser (IDNA), port checked and a scheme-default port dropped, pathname normalised ("." and
// ".." segments) and percent-encoded, the others percent-encoded with their URL encode sets.
#pragma once

#include <tolvane/url.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::url {

// The dictionary form of a pattern, or of an input to match. Absent members are not given.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;
  friend bool operator==(const UrlPatternInit&, const UrlPatternInit&) = default;
};

enum class PatternPartKind { Fixed, Wildcard };

struct PatternPart {
  PatternPartKind kind = PatternPartKind::Fixed;
  std::string value;  // Fixed: the canonical text it matches; Wildcard: empty
  friend bool operator==(const PatternPart&, const PatternPart&) = default;
};

// One compiled component: its pattern string as the standard prints it (the URLPattern getters),
// and the parts it matches with.
struct PatternComponent {
  std::string pattern;
  std::vector<PatternPart> parts;
  friend bool operator==(const PatternComponent&, const PatternComponent&) = default;
};

struct UrlPattern {
  PatternComponent protocol;
  PatternComponent username;
  PatternComponent password;
  PatternComponent hostname;
  PatternComponent port;
  PatternComponent pathname;
  PatternComponent search;
  PatternComponent hash;
  friend bool operator==(const UrlPattern&, const UrlPattern&) = default;
};

// Parse a constructor string, optionally against a base URL (the standard requires one for a
// relative constructor string such as "/foo/*").
Result<UrlPattern> parse_url_pattern(std::string_view constructor_string);
Result<UrlPattern> parse_url_pattern(std::string_view constructor_string, std::string_view base_url);
// Build from a dictionary (unnamed components default to "*", or to the base URL's values).
Result<UrlPattern> parse_url_pattern(const UrlPatternInit& init);

// What one component matched: the component's input and its wildcard groups ("0", "1", ...).
struct ComponentMatch {
  std::string input;
  std::vector<std::pair<std::string, std::string>> groups;
  friend bool operator==(const ComponentMatch&, const ComponentMatch&) = default;
};

struct UrlPatternMatch {
  ComponentMatch protocol;
  ComponentMatch username;
  ComponentMatch password;
  ComponentMatch hostname;
  ComponentMatch port;
  ComponentMatch pathname;
  ComponentMatch search;
  ComponentMatch hash;
};

// The standard's exec() for a parsed URL, a URL text (optionally against a base URL text) and a
// dictionary. A text or dictionary that does not make a URL gives no match.
std::optional<UrlPatternMatch> exec(const UrlPattern& pattern, const Url& url);
std::optional<UrlPatternMatch> exec(const UrlPattern& pattern, std::string_view url_text,
                                    std::optional<std::string_view> base_url = std::nullopt);
std::optional<UrlPatternMatch> exec(const UrlPattern& pattern, const UrlPatternInit& input);

// The standard's test(): whether exec() gives a match.
bool matches(const UrlPattern& pattern, const Url& url);
bool matches(const UrlPattern& pattern, std::string_view url_text);

}  // namespace tolvane::url
