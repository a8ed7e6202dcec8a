// URL patterns after the WHATWG URL Pattern standard, fixed text and "*" wildcards only.
// The algorithms follow the standard's steps (tokenizer, constructor string parser, pattern
// parser, init processing, canonicalisation callbacks); only the group syntax is refused.

#include <tolvane/urlpattern.hpp>

#include <unicode/uchar.h>

#include <array>
#include <string>

namespace tolvane::url {
namespace {

// ---------------------------------------------------------------- helpers

std::unexpected<ParseError> fail(std::string message) { return std::unexpected(ParseError{std::move(message)}); }

// Wraps text in double quotes for error messages; nothing inside is escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// A decoded code point and the number of input bytes it took.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

// One code point of UTF-8 text; a malformed byte reads as U+FFFD of length 1.
CodePoint decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // The length comes from the lead byte; a continuation byte in the lead position gives 0 and is
  // rejected.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {0xFFFD, 1};
  // Keeps the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, for example C0 80, which decodes to 0 and is below the two-byte
  // minimum. It also rejects surrogates and values above U+10FFFF.
  if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

std::string strip_tab_newline(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---------------------------------------------------------------- percent-encode sets

enum class EncodeSet { Fragment, Query, Path, Userinfo, C0Control };

bool in_set(unsigned char c, EncodeSet set) {
  // Every byte outside printable ASCII is always encoded, including each byte of a multibyte
  // character, so a two-byte letter becomes two triplets.
  if (c < 0x20 || c > 0x7E) return true;  // C0 control percent-encode set
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return any_of(" \"<>`");
    case EncodeSet::Query: return any_of(" \"#<>");
    case EncodeSet::Path: return any_of(" \"#<>?^`{}");
    case EncodeSet::Userinfo: return any_of(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

// Encodes byte by byte in uppercase hex, so a space becomes "%20". '%' is in no set, so existing
// escapes such as "%41" pass through unchanged.
std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// ---------------------------------------------------------------- canonicalisation callbacks

using Encoder = Result<std::string> (*)(std::string_view);

Result<std::string> canonicalize_protocol(std::string_view value) {
  // Empty text stays empty here, as it does in every canonicaliser below.
  if (value.empty()) return std::string();
  std::string v = strip_tab_newline(value);
  // The URL parser would trim what a scheme cannot start with; refuse it here instead.
  if (v.empty() || !is_ascii_alpha(v.front())) return fail("invalid protocol " + quote(value));
  // The URL parser lowercases the scheme, so "HTTP" gives "http"; a value the parser refuses, such
  // as one with a space, is an error.
  auto parsed = parse(v + "://dummy.test");
  if (!parsed) return fail("invalid protocol " + quote(value));
  return parsed->scheme;
}

Result<std::string> canonicalize_username(std::string_view value) {
  return percent_encode(value, EncodeSet::Userinfo);
}

Result<std::string> canonicalize_password(std::string_view value) {
  return percent_encode(value, EncodeSet::Userinfo);
}

// The URL parser's host state with a hostname override, for a special URL: the host ends at
// "/", "?", "#" or "\"; a ":" outside brackets makes the whole value invalid.
Result<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  std::string v = strip_tab_newline(value);
  std::string buffer;
  bool inside_brackets = false;
  for (char c : v) {
    // The ':' check comes before the delimiter check, so only a colon before the first delimiter
    // fails the value.
    if (c == ':' && !inside_brackets) return fail("invalid hostname " + quote(value));
    // The text after a delimiter is ignored: "a.com/x" gives "a.com".
    if (c == '/' || c == '?' || c == '#' || c == '\\') break;
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    buffer += c;
  }
  // A value that begins with a delimiter, such as "/x", leaves no host and fails.
  if (buffer.empty()) return fail("invalid hostname " + quote(value));
  auto host = parse_host(buffer, false);
  if (!host) return fail("invalid hostname " + quote(value) + ": " + host.error().message);
  return *host;
}

// Only hex digits, brackets and colons are accepted, and the output is lowercased: "[::A]" gives
// "[::a]".
Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    bool hex = is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f');
    if (!hex && c != '[' && c != ']' && c != ':') return fail("invalid IPv6 hostname " + quote(value));
    out += ascii_lower(c);
  }
  return out;
}

// The port state with an override: leading digits count, the rest is ignored; no digit at all,
// or a value above 65535, is invalid. A scheme's default port gives the empty port.
Result<std::string> canonicalize_port_for(std::string_view value, std::string_view protocol) {
  if (value.empty()) return std::string();
  std::string v = strip_tab_newline(value);
  std::size_t n = 0;
  while (n < v.size() && is_ascii_digit(v[n])) ++n;
  if (n == 0) return fail("invalid port " + quote(value));
  std::uint32_t port = 0;
  for (std::size_t i = 0; i < n; ++i) {
    port = port * 10 + static_cast<std::uint32_t>(v[i] - '0');
    // The range is checked after each digit, so the value cannot overflow.
    if (port > 65535) return fail("port out of range " + quote(value));
  }
  // With protocol "https", the port "443" gives "". canonicalize_port passes an empty protocol, so
  // it never drops a port.
  if (auto def = default_port(protocol); def && *def == port) return std::string();
  return std::to_string(port);
}

Result<std::string> canonicalize_port(std::string_view value) { return canonicalize_port_for(value, ""); }

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  // The two-byte spelling must be exactly ".."; the longer spellings are compared after
  // lowercasing.
  if (s.size() == 2) return s == "..";
  std::string lower;
  for (char c : s) lower += ascii_lower(c);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path start and path states with an override, on a URL without a scheme: "/" separates
// segments, "." and ".." segments are resolved, everything else is percent-encoded.
std::string serialize_path(std::string_view value) {
  std::vector<std::string> path;
  std::size_t i = 0;
  // One leading slash is skipped, so "/" yields a single empty segment and serialises as "/".
  if (!value.empty() && value.front() == '/') i = 1;
  std::string buffer;
  for (;; ++i) {
    bool end = i >= value.size();
    if (end || value[i] == '/') {
      // Dots are tested on the encoded text, so a literal "%2e" in the value is also resolved. For
      // "/a/./b/../c", "a" and "b" are kept, "." is dropped, ".." removes "b", and the result is
      // "/a/c".
      if (is_double_dot(buffer)) {
        // ".." never removes more than the segments present, and "/a/.." gives "/".
        if (!path.empty()) path.pop_back();
        if (end) path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end) path.emplace_back();
      } else {
        path.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
    } else {
      buffer += percent_encode(value.substr(i, 1), EncodeSet::Path);
    }
  }
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

Result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  std::string v = strip_tab_newline(value);
  bool leading_slash = !v.empty() && v.front() == '/';
  // A relative value gets the prefix "/-" so that it can be serialised as an absolute path; the
  // first two bytes are then removed. "a/b" gives "a/b". A leading ".." is read as part of the
  // segment "-.." and stays literal.
  std::string modified = leading_slash ? v : "/-" + v;
  std::string result = serialize_path(modified);
  if (!leading_slash) result = result.substr(2);
  return result;
}

Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  std::string v = strip_tab_newline(value);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A space is kept unless it comes right before '?' or '#'; the C0 control set would leave it
    // as is anyway.
    if (v[i] == ' ') {
      bool before_delimiter = i + 1 < v.size() && (v[i + 1] == '?' || v[i + 1] == '#');
      out += before_delimiter ? "%20" : " ";
    } else {
      out += percent_encode(v.substr(i, 1), EncodeSet::C0Control);
    }
  }
  return out;
}

Result<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  return percent_encode(strip_tab_newline(value), EncodeSet::Query);
}

Result<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  return percent_encode(strip_tab_newline(value), EncodeSet::Fragment);
}

// ---------------------------------------------------------------- tokenizer

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

// For Name tokens the value omits the ':', for Regexp it omits the parentheses, and for
// EscapedChar it omits the backslash.
struct Token {
  TokenType type;
  // For End tokens this is the input's length.
  std::size_t index;  // byte offset of the token in the input
  std::string value;
};

// Strict stops at the first error; Lenient turns each error into an InvalidChar token and
// continues.
enum class Policy { Strict, Lenient };

// Names follow ICU's identifier properties. '$' and '_' are allowed anywhere, and ZWNJ and ZWJ
// only after the first code point.
bool is_valid_name_code_point(char32_t cp, bool first) {
  auto c = static_cast<UChar32>(cp);
  if (cp == '$' || cp == '_') return true;
  if (first) return u_hasBinaryProperty(c, UCHAR_ID_START) != 0;
  return cp == 0x200C || cp == 0x200D || u_hasBinaryProperty(c, UCHAR_ID_CONTINUE) != 0;
}

Result<std::vector<Token>> tokenize(std::string_view input, Policy policy) {
  std::vector<Token> tokens;
  // `index` is where the current token begins, and `next` is just past the last code point read.
  std::size_t index = 0, next = 0;
  char32_t cp = 0;
  // Reads the code point at `next`; callers make sure `next` is within the input first.
  auto get_next = [&] {
    auto d = decode(input, next);
    cp = d.value;
    next += d.length;
  };
  auto seek = [&](std::size_t at) {
    next = at;
    get_next();
  };
  // Records a token at `index` and moves `index` to `next_position`, which is where the next token
  // starts.
  auto add = [&](TokenType type, std::size_t next_position, std::size_t value_position, std::size_t value_length) {
    tokens.push_back(Token{type, index, std::string(input.substr(value_position, value_length))});
    index = next_position;
  };
  auto add_default_length = [&](TokenType type, std::size_t next_position, std::size_t value_position) {
    add(type, next_position, value_position, next_position - value_position);
  };
  // The token is the single code point just read.
  auto add_default = [&](TokenType type) { add_default_length(type, next, index); };
  std::optional<std::size_t> error_at;
  // A tokenizing error: fatal when strict, an invalid-char token when lenient.
  auto error = [&](std::size_t next_position, std::size_t value_position) {
    if (policy == Policy::Strict) {
      if (!error_at) error_at = index;
      return;
    }
    add_default_length(TokenType::InvalidChar, next_position, value_position);
  };

  while (index < input.size() && !error_at) {
    seek(index);
    if (cp == '*') {
      add_default(TokenType::Asterisk);
      continue;
    }
    if (cp == '+' || cp == '?') {
      add_default(TokenType::OtherModifier);
      continue;
    }
    if (cp == '\\') {
      // A trailing backslash has nothing to escape.
      if (next == input.size()) {
        error(next, index);
        continue;
      }
      // The token sits at the backslash, but its value is the escaped code point.
      std::size_t escaped_index = next;
      get_next();
      add_default_length(TokenType::EscapedChar, next, escaped_index);
      continue;
    }
    if (cp == '{') {
      add_default(TokenType::Open);
      continue;
    }
    if (cp == '}') {
      add_default(TokenType::Close);
      continue;
    }
    // Collects name code points after ':'. In ":id/" the name is "id"; a ':' followed by no valid
    // name character is an error.
    if (cp == ':') {
      std::size_t name_position = next;
      std::size_t name_start = name_position;
      while (name_position < input.size()) {
        seek(name_position);
        if (!is_valid_name_code_point(cp, name_position == name_start)) break;
        name_position = next;
      }
      if (name_position <= name_start) {
        error(name_start, index);
        continue;
      }
      add_default_length(TokenType::Name, name_position, name_start);
      continue;
    }
    if (cp == '(') {
      int depth = 1;
      std::size_t regexp_position = next;
      std::size_t regexp_start = regexp_position;
      bool failed = false;
      while (regexp_position < input.size()) {
        seek(regexp_position);
        // Non-ASCII text and a '?' right after the opening '(' are refused.
        if (cp > 0x7F || (regexp_position == regexp_start && cp == '?')) {
          error(regexp_start, index);
          failed = true;
          break;
        }
        if (cp == '\\') {
          if (next == input.size()) {
            error(regexp_start, index);
            failed = true;
            break;
          }
          get_next();
          if (cp > 0x7F) {
            error(regexp_start, index);
            failed = true;
            break;
          }
          regexp_position = next;
          continue;
        }
        if (cp == ')') {
          if (--depth == 0) {
            regexp_position = next;
            break;
          }
        } else if (cp == '(') {
          ++depth;
          // A nested '(' must be followed by '?'; `next` is then restored so that the '?' is read
          // again normally.
          if (next == input.size()) {
            error(regexp_start, index);
            failed = true;
            break;
          }
          std::size_t temporary = next;
          get_next();
          if (cp != '?') {
            error(regexp_start, index);
            failed = true;
            break;
          }
          next = temporary;
        }
        regexp_position = next;
      }
      if (failed) continue;
      if (depth != 0) {
        error(regexp_start, index);
        continue;
      }
      // `regexp_position` is one past the closing ')', so that byte is excluded. For "(ab)", the
      // start is 1, the position is 4, and the length is 2.
      std::size_t regexp_length = regexp_position - regexp_start - 1;
      // "()" is an error.
      if (regexp_length == 0) {
        error(regexp_start, index);
        continue;
      }
      add(TokenType::Regexp, regexp_position, regexp_start, regexp_length);
      continue;
    }
    // Any other code point, possibly several bytes long, becomes a Char token.
    add_default(TokenType::Char);
  }
  if (error_at) return fail("invalid pattern syntax at offset " + std::to_string(*error_at));
  // Every successful token list ends with one End token, which later code relies on to stop before
  // the end.
  add_default_length(TokenType::End, index, index);
  return tokens;
}

// ---------------------------------------------------------------- pattern strings

struct Options {
  // A wildcard takes a single preceding Char as its prefix only when that Char equals this value.
  std::string_view prefix;  // the prefix code point: "/" in the pathname, else empty
};

// A part as the standard's parser makes it; only fixed text and full wildcards are accepted.
struct Part {
  PatternPartKind kind;
  std::string value;  // fixed text (encoded)
  std::string name;   // wildcards: "0", "1", ...
  std::string prefix; // wildcards: the encoded prefix ("/" in the pathname)
};

// Parses strictly, then refuses any group syntax, so parsing proper handles only Char,
// EscapedChar, Asterisk and End.
Result<std::vector<Part>> parse_pattern_string(std::string_view input, const Options& options, Encoder encode) {
  auto tokens = tokenize(input, Policy::Strict);
  if (!tokens) return fail("pattern " + quote(input) + ": " + tokens.error().message);

  // Refuse every piece of group syntax before parsing, with a message that names it.
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const Token& t = (*tokens)[i];
    auto refuse = [&](std::string_view what) {
      return fail("pattern " + quote(input) + ": " + std::string(what) + " not supported (only fixed text and \"*\")");
    };
    switch (t.type) {
      case TokenType::Name: return refuse("named groups (\":" + t.value + "\") are");
      case TokenType::Regexp: return refuse("regexp groups (\"(" + t.value + ")\") are");
      case TokenType::Open:
      case TokenType::Close: return refuse("\"{...}\" groups are");
      case TokenType::OtherModifier: return refuse("\"" + t.value + "\" is");
      case TokenType::Asterisk:
        // A second '*' directly after the first would act as a modifier.
        if (i > 0 && (*tokens)[i - 1].type == TokenType::Asterisk) return refuse("a \"*\" modifier after \"*\" is");
        break;
      default: break;
    }
  }

  std::vector<Part> parts;
  std::string pending;
  int next_numeric_name = 0;
  // Encodes all pending fixed text as one part, so the encoder sees the whole run and not each
  // token separately. Empty pending text makes no part.
  auto flush = [&]() -> Result<void> {
    if (pending.empty()) return {};
    auto encoded = encode(pending);
    if (!encoded) return std::unexpected(encoded.error());
    pending.clear();
    parts.push_back(Part{PatternPartKind::Fixed, *encoded, {}, {}});
    return {};
  };

  const auto& list = *tokens;
  std::size_t i = 0;
  while (i < list.size()) {
    // The trailing End token guarantees that list[i] is still in range after a Char is taken.
    const Token* char_token = list[i].type == TokenType::Char ? &list[i++] : nullptr;
    const Token* wildcard = list[i].type == TokenType::Asterisk ? &list[i++] : nullptr;
    if (wildcard != nullptr) {
      std::string prefix = char_token != nullptr ? char_token->value : "";
      if (!prefix.empty() && prefix != options.prefix) {
        pending += prefix;
        prefix.clear();
      }
      if (auto r = flush(); !r) return std::unexpected(r.error());
      // Each encoder maps "" to "", so an empty prefix stays empty.
      auto encoded_prefix = encode(prefix);
      if (!encoded_prefix) return std::unexpected(encoded_prefix.error());
      // Wildcards are named "0", "1", … in order of appearance.
      parts.push_back(Part{PatternPartKind::Wildcard, {}, std::to_string(next_numeric_name++), *encoded_prefix});
      continue;
    }
    const Token* fixed = char_token;
    if (fixed == nullptr && list[i].type == TokenType::EscapedChar) fixed = &list[i++];
    if (fixed != nullptr) {
      pending += fixed->value;
      continue;
    }
    if (auto r = flush(); !r) return std::unexpected(r.error());
    // At this point any token other than End is reported as unexpected.
    if (list[i].type != TokenType::End) return fail("pattern " + quote(input) + ": unexpected " + quote(list[i].value));
    ++i;
  }
  return parts;
}

// Backslash-escapes each pattern-syntax character: "a+b" gives "a\+b".
std::string escape_pattern_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    if (part.kind == PatternPartKind::Fixed) {
      result += escape_pattern_string(part.value);
      continue;
    }
    bool needs_grouping = !part.prefix.empty() && part.prefix != options.prefix;
    if (!needs_grouping && part.prefix.empty() && previous != nullptr &&
        previous->kind == PatternPartKind::Fixed && !options.prefix.empty() && !previous->value.empty() &&
        previous->value.back() == options.prefix.front()) {
      needs_grouping = true;
    }
    if (needs_grouping) result += '{';
    result += escape_pattern_string(part.prefix);
    // "(.*)" is used only after a wildcard that has no prefix and is not braced, so that two
    // wildcards never print as "**".
    bool plain = previous == nullptr || previous->kind == PatternPartKind::Fixed || needs_grouping ||
                 !part.prefix.empty();
    result += plain ? "*" : "(.*)";
    if (needs_grouping) result += '}';
  }
  return result;
}

// Produces both the normalised pattern string and the flat part list used for matching.
Result<PatternComponent> compile_component(std::string_view input, Encoder encode, const Options& options) {
  auto parts = parse_pattern_string(input, options, encode);
  if (!parts) return std::unexpected(parts.error());
  PatternComponent component;
  component.pattern = generate_pattern_string(*parts, options);
  for (const Part& part : *parts) {
    if (part.kind == PatternPartKind::Fixed) {
      component.parts.push_back(PatternPart{PatternPartKind::Fixed, part.value});
    } else {
      if (!part.prefix.empty()) component.parts.push_back(PatternPart{PatternPartKind::Fixed, part.prefix});
      component.parts.push_back(PatternPart{PatternPartKind::Wildcard, {}});
    }
  }
  return component;
}

// ---------------------------------------------------------------- matching

// The regular expression "^fixed(.*)fixed...$" without the "s" flag: a wildcard takes no line
// terminator. Backtracking in the order a regexp engine takes (longest run first), with failed
// positions remembered, so that the groups are the engine's and the time stays polynomial.
bool is_line_terminator_at(std::string_view s, std::size_t i) {
  if (s[i] == '\n' || s[i] == '\r') return true;
  return s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9";
}

std::optional<std::vector<std::string>> match_component(const PatternComponent& component, std::string_view input) {
  const auto& parts = component.parts;
  // failed[p][at] marks that parts p onward cannot match from byte `at`. Each pair fails at most
  // once, which bounds the search.
  std::vector<std::vector<bool>> failed(parts.size() + 1, std::vector<bool>(input.size() + 1, false));
  std::vector<std::string> groups;

  // Longest run a wildcard starting at `from` may take.
  std::vector<std::size_t> run_end(input.size() + 1);
  run_end[input.size()] = input.size();
  // run_end[k] is the first line terminator at or after k, or the input's size; for "ab\ncd",
  // run_end[0] is 2 and run_end[3] is 5.
  for (std::size_t k = input.size(); k-- > 0;) run_end[k] = is_line_terminator_at(input, k) ? k : run_end[k + 1];

  // Returns true when parts p onward consume the input from `at` to its end. `groups` holds one
  // entry per wildcard on the current path and is popped when the search backtracks.
  auto step = [&](auto&& self, std::size_t p, std::size_t at) -> bool {
    if (failed[p][at]) return false;
    if (p == parts.size()) {
      if (at == input.size()) return true;
      failed[p][at] = true;
      return false;
    }
    const PatternPart& part = parts[p];
    if (part.kind == PatternPartKind::Fixed) {
      if (input.substr(at, part.value.size()) == part.value && self(self, p + 1, at + part.value.size())) return true;
    } else {
      // Tries the longest run first and then shorter ones, down to empty.
      for (std::size_t end = run_end[at] + 1; end-- > at;) {
        // Skips ends that fall inside a multibyte character, so each group is made of whole code
        // points.
        if (end > at && end < input.size() && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) continue;
        groups.emplace_back(input.substr(at, end - at));
        if (self(self, p + 1, end)) return true;
        groups.pop_back();
      }
    }
    failed[p][at] = true;
    return false;
  };
  if (!step(step, 0, 0)) return std::nullopt;
  return groups;
}

bool component_matches(const PatternComponent& component, std::string_view input) {
  return match_component(component, input).has_value();
}

// True when the protocol pattern can match at least one special scheme: "*" and "http" do, while
// "foo" does not.
bool protocol_matches_special_scheme(const PatternComponent& protocol) {
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"})
    if (component_matches(protocol, scheme)) return true;
  return false;
}

// ---------------------------------------------------------------- constructor strings

enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

struct ConstructorParser {
  std::string_view input;
  std::vector<Token> tokens;
  UrlPatternInit result;
  // Token index where the current component began; make_component_string and rewind() use it.
  std::size_t component_start = 0;
  std::size_t token_index = 0;
  // Step taken after each iteration. change_state and rewind set it to 0, so that the token at the
  // new position is examined next.
  std::size_t token_increment = 1;
  std::size_t group_depth = 0;
  // Counts '[' and ']' so that a ':' inside an IPv6 literal is not taken as the port prefix.
  long ipv6_bracket_depth = 0;
  // Set once the protocol text is known; it decides whether authority is assumed without slashes
  // and what pathname a search or hash implies.
  bool protocol_matches_special = false;
  State state = State::Init;

  const Token& safe_token(std::size_t index) const {
    // Any index past the end reads as the final End token.
    return index < tokens.size() ? tokens[index] : tokens.back();
  }
  bool is_non_special_pattern_char(std::size_t index, std::string_view value) const {
    const Token& t = safe_token(index);
    // Escaped and invalid characters count as plain text too, so "\:" qualifies and a Name token
    // does not.
    if (t.value != value) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar || t.type == TokenType::InvalidChar;
  }
  bool is_protocol_suffix() const { return is_non_special_pattern_char(token_index, ":"); }
  bool next_is_authority_slashes() const {
    return is_non_special_pattern_char(token_index + 1, "/") && is_non_special_pattern_char(token_index + 2, "/");
  }
  bool is_identity_terminator() const { return is_non_special_pattern_char(token_index, "@"); }
  bool is_password_prefix() const { return is_non_special_pattern_char(token_index, ":"); }
  bool is_port_prefix() const { return is_non_special_pattern_char(token_index, ":"); }
  bool is_pathname_start() const { return is_non_special_pattern_char(token_index, "/"); }
  bool is_search_prefix() const {
    if (is_non_special_pattern_char(token_index, "?")) return true;
    // A '?' tokenised as a modifier still starts the search unless it follows something it could
    // modify: "/a?b" starts a search, while "*?" does not.
    if (tokens[token_index].value != "?") return false;
    if (token_index == 0) return true;
    auto previous = safe_token(token_index - 1).type;
    return previous != TokenType::Name && previous != TokenType::Regexp && previous != TokenType::Close &&
           previous != TokenType::Asterisk;
  }
  bool is_hash_prefix() const { return is_non_special_pattern_char(token_index, "#"); }
  bool is_group_open() const { return tokens[token_index].type == TokenType::Open; }
  bool is_group_close() const { return tokens[token_index].type == TokenType::Close; }
  bool is_ipv6_open() const { return is_non_special_pattern_char(token_index, "["); }
  bool is_ipv6_close() const { return is_non_special_pattern_char(token_index, "]"); }

  std::string make_component_string() const {
    const Token& token = tokens[token_index];
    // Copies raw input bytes, escapes included, from the component's first token up to the current
    // one.
    std::size_t start = safe_token(component_start).index;
    return std::string(input.substr(start, token.index - start));
  }

  std::optional<std::string>* slot(State s) {
    switch (s) {
      case State::Protocol: return &result.protocol;
      case State::Username: return &result.username;
      case State::Password: return &result.password;
      case State::Hostname: return &result.hostname;
      case State::Port: return &result.port;
      case State::Pathname: return &result.pathname;
      case State::Search: return &result.search;
      case State::Hash: return &result.hash;
      default: return nullptr;
    }
  }

  void change_state(State new_state, std::size_t skip) {
    // Saves the text of the component being left before applying the defaults below.
    if (auto* s = slot(state)) *s = make_component_string();
    auto in = [](State s, std::initializer_list<State> set) {
      for (State x : set)
        if (x == s) return true;
      return false;
    };
    if (state != State::Init && new_state != State::Done) {
      // Leaving the protocol, authority or userinfo for the port, path, search or hash without a
      // hostname sets the hostname to "". Reaching the search or hash without a path sets the path
      // to "/" for special schemes, else "". Reaching the hash without a search sets the search to
      // "".
      if (in(state, {State::Protocol, State::Authority, State::Username, State::Password}) &&
          in(new_state, {State::Port, State::Pathname, State::Search, State::Hash}) && !result.hostname)
        result.hostname = "";
      if (in(state, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname, State::Port}) &&
          in(new_state, {State::Search, State::Hash}) && !result.pathname)
        result.pathname = protocol_matches_special ? "/" : "";
      if (in(state, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname, State::Port,
                     State::Pathname}) &&
          new_state == State::Hash && !result.search)
        result.search = "";
    }
    state = new_state;
    // `skip` consumes the separator: 1 for ':', '@', '?' or '#', 3 for "://", and 0 for a '/' that
    // belongs to the path.
    token_index += skip;
    component_start = token_index;
    token_increment = 0;
  }
  void rewind() {
    token_index = component_start;
    token_increment = 0;
  }
  void rewind_and_set_state(State s) {
    rewind();
    state = s;
  }

  Result<void> compute_protocol_matches_special_scheme() {
    // The protocol text so far is compiled as a pattern, so that a wildcard protocol can also
    // count as special.
    auto protocol = compile_component(make_component_string(), canonicalize_protocol, Options{});
    if (!protocol) return std::unexpected(protocol.error());
    if (protocol_matches_special_scheme(*protocol)) protocol_matches_special = true;
    return {};
  }

  Result<UrlPatternInit> run() {
    while (token_index < tokens.size()) {
      token_increment = 1;
      if (tokens[token_index].type == TokenType::End) {
        if (state == State::Init) {
          rewind();
          if (is_hash_prefix()) change_state(State::Hash, 1);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else change_state(State::Pathname, 0);
          token_index += token_increment;
          continue;
        }
        if (state == State::Authority) {
          rewind_and_set_state(State::Hostname);
          token_index += token_increment;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      // Tokens inside {...} never cause a transition; the closing brace is handled by the switch
      // once the depth returns.
      if (is_group_open()) {
        ++group_depth;
        token_index += token_increment;
        continue;
      }
      if (group_depth > 0) {
        if (is_group_close()) {
          --group_depth;
        } else {
          token_index += token_increment;
          continue;
        }
      }
      switch (state) {
        case State::Init:
          // The first plain ':' marks a protocol. Rewinding makes the protocol start at token 0.
          if (is_protocol_suffix()) rewind_and_set_state(State::Protocol);
          break;
        case State::Protocol:
          if (is_protocol_suffix()) {
            if (auto r = compute_protocol_matches_special_scheme(); !r) return std::unexpected(r.error());
            State next = State::Pathname;
            std::size_t skip = 1;
            // "foo:bar" without slashes goes to the pathname "bar", while a special protocol such
            // as "https:h" still gets an authority.
            if (next_is_authority_slashes()) {
              next = State::Authority;
              skip = 3;
            } else if (protocol_matches_special) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          // An '@' anywhere in the authority rewinds, so the authority is re-read from its start
          // as username first.
          if (is_identity_terminator()) rewind_and_set_state(State::Username);
          else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) rewind_and_set_state(State::Hostname);
          break;
        case State::Username:
          if (is_password_prefix()) change_state(State::Password, 1);
          else if (is_identity_terminator()) change_state(State::Hostname, 1);
          break;
        case State::Password:
          if (is_identity_terminator()) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          if (is_ipv6_open()) ++ipv6_bracket_depth;
          else if (is_ipv6_close()) --ipv6_bracket_depth;
          else if (is_port_prefix() && ipv6_bracket_depth == 0) change_state(State::Port, 1);
          else if (is_pathname_start()) change_state(State::Pathname, 0);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Port:
          if (is_pathname_start()) change_state(State::Pathname, 0);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Pathname:
          if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done: break;
      }
      token_index += token_increment;
    }
    // A hostname without a port means the default port, not any port.
    if (result.hostname && !result.port) result.port = "";
    return result;
  }
};

Result<UrlPatternInit> parse_constructor_string(std::string_view input) {
  auto tokens = tokenize(input, Policy::Lenient);
  if (!tokens) return std::unexpected(tokens.error());
  // The fields after `result` keep their default values.
  ConstructorParser parser{input, std::move(*tokens), {}};
  return parser.run();
}

// ---------------------------------------------------------------- init processing

enum class InitType { Pattern, Url };

// For patterns, the base URL's parts are escaped so that their characters match literally; for URL
// input they are used as they are.
std::string process_base_url_string(std::string_view input, InitType type) {
  return type == InitType::Pattern ? escape_pattern_string(input) : std::string(input);
}

bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url) return false;
  if (input.size() < 2) return false;
  // For patterns, "\/" and "{/" also begin with a literal slash.
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

struct Components {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash;
};

Result<Components> process_init(const UrlPatternInit& init, InitType type, std::optional<std::string> defaults) {
  // Patterns start every component as absent, so create() can fill in "*"; URL input starts every
  // component as "".
  Components result{defaults, defaults, defaults, defaults, defaults, defaults, defaults, defaults};
  std::optional<Url> base;
  if (init.base_url) {
    auto parsed = parse(*init.base_url);
    if (!parsed) return fail("invalid base URL " + quote(*init.base_url) + ": " + parsed.error().message);
    base = std::move(*parsed);
    bool p = init.protocol.has_value(), h = init.hostname.has_value(), po = init.port.has_value();
    bool u = init.username.has_value(), pw = init.password.has_value(), pa = init.pathname.has_value();
    bool s = init.search.has_value(), ha = init.hash.has_value();
    // Each component is taken from the base only when no component before it in the cascade was
    // given; username and password are taken only for URL input.
    if (!p) result.protocol = process_base_url_string(base->scheme, type);
    if (type != InitType::Pattern && !p && !h && !po && !u) result.username = process_base_url_string(base->username, type);
    if (type != InitType::Pattern && !p && !h && !po && !u && !pw)
      result.password = process_base_url_string(base->password, type);
    if (!p && !h) result.hostname = process_base_url_string(base->host.value_or(""), type);
    if (!p && !h && !po) result.port = base->port ? std::to_string(*base->port) : "";
    if (!p && !h && !po && !pa) result.pathname = process_base_url_string(base->pathname(), type);
    if (!p && !h && !po && !pa && !s) result.search = process_base_url_string(base->query.value_or(""), type);
    if (!p && !h && !po && !pa && !s && !ha) result.hash = process_base_url_string(base->fragment.value_or(""), type);
  }
  // Pattern components stay raw, since compile_component encodes their fixed parts later, while
  // URL input is canonicalised here.
  const bool canonical = type == InitType::Url;
  auto apply = [&](const std::optional<std::string>& value, std::optional<std::string>& out, Encoder encode) -> Result<void> {
    if (!value) return {};
    if (!canonical) {
      out = *value;
      return {};
    }
    auto encoded = encode(*value);
    if (!encoded) return std::unexpected(encoded.error());
    out = std::move(*encoded);
    return {};
  };
  if (init.protocol) {
    std::string stripped = *init.protocol;
    // "https:" becomes "https".
    if (!stripped.empty() && stripped.back() == ':') stripped.pop_back();
    if (auto r = apply(stripped, result.protocol, canonicalize_protocol); !r) return std::unexpected(r.error());
  }
  if (auto r = apply(init.username, result.username, canonicalize_username); !r) return std::unexpected(r.error());
  if (auto r = apply(init.password, result.password, canonicalize_password); !r) return std::unexpected(r.error());
  if (auto r = apply(init.hostname, result.hostname, canonicalize_hostname); !r) return std::unexpected(r.error());
  if (init.port) {
    if (!canonical) {
      result.port = *init.port;
    } else {
      // The port is checked against the protocol already resolved, so "443" with https gives "".
      auto port = canonicalize_port_for(*init.port, result.protocol.value_or(""));
      if (!port) return std::unexpected(port.error());
      result.port = *port;
    }
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
      std::string base_path = process_base_url_string(base->pathname(), type);
      // A relative pathname resolves against the base's directory: base "/a/b" with "c" gives
      // "/a/c".
      if (auto slash = base_path.rfind('/'); slash != std::string::npos)
        pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (!canonical) {
      result.pathname = pathname;
    } else {
      std::string protocol = result.protocol.value_or("");
      // An empty or special protocol uses path canonicalisation; any other protocol uses the
      // opaque form.
      auto encoded = (protocol.empty() || is_special_scheme(protocol)) ? canonicalize_pathname(pathname)
                                                                        : canonicalize_opaque_pathname(pathname);
      if (!encoded) return std::unexpected(encoded.error());
      result.pathname = *encoded;
    }
  }
  if (init.search) {
    std::string stripped = *init.search;
    if (!stripped.empty() && stripped.front() == '?') stripped.erase(0, 1);
    if (auto r = apply(stripped, result.search, canonicalize_search); !r) return std::unexpected(r.error());
  }
  if (init.hash) {
    std::string stripped = *init.hash;
    if (!stripped.empty() && stripped.front() == '#') stripped.erase(0, 1);
    if (auto r = apply(stripped, result.hash, canonicalize_hash); !r) return std::unexpected(r.error());
  }
  return result;
}

// The hostname is treated as IPv6 when it starts with "[", "{[" or "\[".
bool hostname_pattern_is_ipv6(std::string_view input) {
  if (input.size() < 2) return false;
  return input[0] == '[' || ((input[0] == '{' || input[0] == '\\') && input[1] == '[');
}

Result<UrlPattern> create(const UrlPatternInit& init) {
  auto processed = process_init(init, InitType::Pattern, std::nullopt);
  if (!processed) return std::unexpected(processed.error());
  Components& c = *processed;
  for (auto* field : {&c.protocol, &c.username, &c.password, &c.hostname, &c.port, &c.pathname, &c.search, &c.hash})
    if (!*field) *field = "*";
  if (is_special_scheme(*c.protocol)) {
    // Protocol "https" with port "443" gives the empty port.
    if (auto def = default_port(*c.protocol); def && *c.port == std::to_string(*def)) c.port = "";
  }

  UrlPattern pattern;
  auto set = [](PatternComponent& out, Result<PatternComponent> compiled, std::string_view name) -> Result<void> {
    if (!compiled) return fail(std::string(name) + ": " + compiled.error().message);
    out = std::move(*compiled);
    return {};
  };
  const Options plain{};
  const Options path{"/"};
  if (auto r = set(pattern.protocol, compile_component(*c.protocol, canonicalize_protocol, plain), "protocol"); !r)
    return std::unexpected(r.error());
  if (auto r = set(pattern.username, compile_component(*c.username, canonicalize_username, plain), "username"); !r)
    return std::unexpected(r.error());
  if (auto r = set(pattern.password, compile_component(*c.password, canonicalize_password, plain), "password"); !r)
    return std::unexpected(r.error());
  Encoder host_encoder = hostname_pattern_is_ipv6(*c.hostname) ? canonicalize_ipv6_hostname : canonicalize_hostname;
  if (auto r = set(pattern.hostname, compile_component(*c.hostname, host_encoder, plain), "hostname"); !r)
    return std::unexpected(r.error());
  if (auto r = set(pattern.port, compile_component(*c.port, canonicalize_port, plain), "port"); !r)
    return std::unexpected(r.error());
  // The pathname gets the "/" prefix and path encoding when the protocol pattern can match a
  // special scheme, which includes "*".
  bool special = protocol_matches_special_scheme(pattern.protocol);
  auto pathname = special ? compile_component(*c.pathname, canonicalize_pathname, path)
                          : compile_component(*c.pathname, canonicalize_opaque_pathname, plain);
  if (auto r = set(pattern.pathname, std::move(pathname), "pathname"); !r) return std::unexpected(r.error());
  if (auto r = set(pattern.search, compile_component(*c.search, canonicalize_search, plain), "search"); !r)
    return std::unexpected(r.error());
  if (auto r = set(pattern.hash, compile_component(*c.hash, canonicalize_hash, plain), "hash"); !r)
    return std::unexpected(r.error());
  return pattern;
}

// Every component must match, or there is no result; groups are numbered from "0" separately for
// each component.
std::optional<UrlPatternMatch> exec_components(const UrlPattern& pattern, const Components& c) {
  UrlPatternMatch result;
  struct Row {
    const PatternComponent& component;
    const std::optional<std::string>& input;
    ComponentMatch& out;
  };
  const Row rows[] = {
      {pattern.protocol, c.protocol, result.protocol}, {pattern.username, c.username, result.username},
      {pattern.password, c.password, result.password}, {pattern.hostname, c.hostname, result.hostname},
      {pattern.port, c.port, result.port},             {pattern.pathname, c.pathname, result.pathname},
      {pattern.search, c.search, result.search},       {pattern.hash, c.hash, result.hash},
  };
  for (const Row& row : rows) {
    std::string input = row.input.value_or("");
    auto groups = match_component(row.component, input);
    if (!groups) return std::nullopt;
    row.out.input = input;
    for (std::size_t i = 0; i < groups->size(); ++i) row.out.groups.emplace_back(std::to_string(i), (*groups)[i]);
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------- public interface

Result<UrlPattern> parse_url_pattern(std::string_view constructor_string) {
  auto init = parse_constructor_string(constructor_string);
  if (!init) return fail("URL pattern " + quote(constructor_string) + ": " + init.error().message);
  // A pattern without a protocol is relative and can be parsed only with a base URL.
  if (!init->protocol)
    return fail("URL pattern " + quote(constructor_string) + ": a relative pattern needs a base URL");
  auto pattern = create(*init);
  if (!pattern) return fail("URL pattern " + quote(constructor_string) + ": " + pattern.error().message);
  return pattern;
}

Result<UrlPattern> parse_url_pattern(std::string_view constructor_string, std::string_view base_url) {
  auto init = parse_constructor_string(constructor_string);
  if (!init) return fail("URL pattern " + quote(constructor_string) + ": " + init.error().message);
  // With a base, process_init fills the components the pattern leaves out.
  init->base_url = std::string(base_url);
  auto pattern = create(*init);
  if (!pattern) return fail("URL pattern " + quote(constructor_string) + ": " + pattern.error().message);
  return pattern;
}

Result<UrlPattern> parse_url_pattern(const UrlPatternInit& init) {
  auto pattern = create(init);
  if (!pattern) return fail("URL pattern: " + pattern.error().message);
  return pattern;
}

std::optional<UrlPatternMatch> exec(const UrlPattern& pattern, const Url& url) {
  Components c;
  c.protocol = url.scheme;
  c.username = url.username;
  c.password = url.password;
  c.hostname = url.host.value_or("");
  // The parser drops a default port, so for such a URL this is "".
  c.port = url.port ? std::to_string(*url.port) : "";
  c.pathname = url.pathname();
  c.search = url.query.value_or("");
  c.hash = url.fragment.value_or("");
  return exec_components(pattern, c);
}

std::optional<UrlPatternMatch> exec(const UrlPattern& pattern, std::string_view url_text,
                                    std::optional<std::string_view> base_url) {
  Result<Url> url = [&]() -> Result<Url> {
    if (!base_url) return parse(url_text);
    auto base = parse(*base_url);
    if (!base) return std::unexpected(base.error());
    return parse(url_text, *base);
  }();
  // A URL that fails to parse, or a base that does, gives no match.
  if (!url) return std::nullopt;
  return exec(pattern, *url);
}

std::optional<UrlPatternMatch> exec(const UrlPattern& pattern, const UrlPatternInit& input) {
  // URL input is canonicalised with "" as each default; a canonicalisation error gives no match.
  auto c = process_init(input, InitType::Url, std::string());
  if (!c) return std::nullopt;
  return exec_components(pattern, *c);
}

bool matches(const UrlPattern& pattern, const Url& url) { return exec(pattern, url).has_value(); }

bool matches(const UrlPattern& pattern, std::string_view url_text) { return exec(pattern, url_text).has_value(); }

}  // namespace tolvane::url
