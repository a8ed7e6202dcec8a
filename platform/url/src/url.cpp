// The basic URL parser (without state override) and the URL serializer.
#include "tolvane/url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoding.hpp"
#include "host.hpp"

namespace tolvane::url {
namespace {

using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::percent_encode_append;

// Sentinel that at() returns for any position outside the input; it cannot be confused with a
// byte, because at() yields byte values only in 0..255.
constexpr int kEof = -1;

// Wraps a message as the error side of Result, so that any state can end the parse with a single
// return.
std::unexpected<ParseError> fail(const char* what) { return std::unexpected(ParseError{what}); }

// Case-insensitive compare in which only `a` is folded, so `lower` must already be lowercase; for
// example "%2E" equals "%2e".
bool iequals_ascii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// A single-dot segment is "." or its percent-encoded form in either case, such as "%2E".
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }

// The four spellings of a double-dot segment, which mix "." with "%2e" in either case.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

// Exactly two characters: an ASCII letter, then ':' or '|'. So "C|" counts here, while the
// normalised form below accepts only ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// True when the first two characters form a drive letter and any third character ends a segment:
// "C:" and "C:/x" pass, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Leading and trailing C0 controls and spaces go, bytes that are not UTF-8 become U+FFFD, and
// then ASCII tabs and newlines go (in this order, so that removing a tab never joins two
// stray bytes into a character). The state machine only ever sees valid UTF-8.
std::string_view preprocess(std::string_view input, std::string& storage) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Validity is judged on the trimmed view, so stripped edge bytes never affect the decision to
  // copy.
  const bool valid = detail::is_valid_utf8(input);
  bool has_tab_or_newline = false;
  for (char c : input) has_tab_or_newline = has_tab_or_newline || c == '\t' || c == '\n' || c == '\r';
  // Fast path: the result is a view into the caller's input, with no copy and `storage` left
  // untouched.
  if (valid && !has_tab_or_newline) return input;
  std::string decoded;
  // Only the invalid case fills `decoded`, with every ill-formed sequence replaced.
  if (!valid) detail::append_valid_utf8(decoded, input);
  if (!has_tab_or_newline) {
    // Moving into `storage` lets the returned view outlive this function, because `storage`
    // belongs to the caller.
    storage = std::move(decoded);
    return storage;
  }
  // Tabs and newlines are removed from the already-decoded text, which keeps the order described
  // above.
  const std::string_view clean = valid ? input : std::string_view(decoded);
  storage.reserve(clean.size());
  for (char c : clean) {
    if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
  }
  return storage;
}

// One state per step of the basic URL parser; run() dispatches on it once for each input position.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// A single-use parse of one preprocessed input against an optional base. The view `in_` must
// outlive the parser, and run() moves the result out, so it is called only once.
class Parser {
 public:
  // The length is cached as a signed value because states step back with --p, which can set p to
  // -1 before the loop's ++p.
  Parser(std::string_view input, const Url* base)
      : in_(input), n_(static_cast<std::ptrdiff_t>(input.size())), base_(base) {}

  Result<Url> run();

 private:
  // Any position below 0 or at or past the end reads as kEof, so a lookahead such as at(p + 1)
  // near the end needs no bounds check.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < n_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : kEof;
  }
  // `from` must lie in 0..n_; at n_ the result is empty.
  std::string_view rest(std::ptrdiff_t from) const { return in_.substr(static_cast<std::size_t>(from)); }
  // Requires from <= to <= n_.
  std::string_view span(std::ptrdiff_t from, std::ptrdiff_t to) const {
    return in_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  }
  // The characters that end an authority, a host or a port.
  bool ends_authority(int c) const {
    // A backslash ends the authority only for special schemes, matching the path state's handling
    // of backslash.
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }
  // Every scheme assignment passes through here, so special_ always agrees with the current scheme
  // for the backslash and host rules.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  void shorten_path() {
    auto& path = url_.path;
    // A file URL whose only segment is a normalised drive letter keeps it, so ".." cannot climb
    // above "C:". An empty path stays empty.
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  void take_userinfo(std::string_view buffer);
  // '?' starts the query and '#' the fragment; answers whether `c` was one of them.
  bool start_query_or_fragment(int c, State& state) {
    if (c == '?') {
      url_.query.emplace();
      state = State::query;
      return true;
    }
    if (c == '#') {
      url_.fragment.emplace();
      state = State::fragment;
      return true;
    }
    return false;
  }

  // The preprocessed input; its storage, when copied, belongs to parse_impl.
  std::string_view in_;
  std::ptrdiff_t n_;
  // Null when parsing without a base. The states that dereference it are reached only after a
  // non-null check in scheme or no_scheme.
  const Url* base_;
  Url url_;
  bool special_ = false;
  // Once a ':' has been seen in the userinfo, every later chunk, including chunks after a further
  // '@', goes to the password.
  bool password_token_seen_ = false;
};

// Splits the userinfo at its first ':'. For "a:b:c", the username gets "a" and the password gets
// "b:c", each appended through the userinfo encode set.
void Parser::take_userinfo(std::string_view buffer) {
  if (!password_token_seen_) {
    const std::size_t colon = buffer.find(':');
    // With no colon, substr(0, npos) sends the whole buffer to the username.
    percent_encode_append(url_.username, buffer.substr(0, colon), EncodeSet::userinfo);
    if (colon == std::string_view::npos) return;
    password_token_seen_ = true;
    buffer.remove_prefix(colon + 1);
  }
  percent_encode_append(url_.password, buffer, EncodeSet::userinfo);
}

// Each iteration reads c at p. A state sets --p so that the next state sees the same character
// again, and ++p to consume a lookahead character it has already checked.
Result<Url> Parser::run() {
  State state = State::scheme_start;
  // Shared scratch for the scheme, authority, port digits, file host and path segment. Each state
  // clears it before handing off.
  std::string buffer;
  // Tracks whether an earlier '@' was seen, so that a second one is kept as "%40" in the userinfo.
  bool at_sign_seen = false;
  bool inside_brackets = false;

  // The end position itself is processed: when p reaches n_, c is kEof, and the loop stops only
  // once a state has handled it without stepping back.
  for (std::ptrdiff_t p = 0;; ++p) {
    int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // At p == 0 this makes p equal -1, and the loop's ++p re-reads position 0 in no_scheme.
          --p;
        }
        break;

      case State::scheme:
        if (c != kEof && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                          c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          // The buffer is cleared after the move because a moved-from string has an unspecified
          // value.
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url_.scheme == "file") {
            state = State::file;
          } else if (special_ && base_ != nullptr && base_->scheme == url_.scheme) {
            state = State::special_relative_or_authority;
          } else if (special_) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            // Any other text after a non-special scheme, as in "mailto:x", forms an opaque path.
            url_.opaque_path.emplace();
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer.clear();
          state = State::no_scheme;
          // Restarts at position 0 after the loop's ++p; for example "foo/bar", or "abc" ending at
          // kEof, is re-read as a relative reference.
          p = -1;
        }
        break;

      case State::no_scheme:
        // Fails with no base, or when the base has an opaque path and the input is not
        // fragment-only, for example "x" against "mailto:a".
        if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) {
          return fail("missing-scheme-non-relative-URL");
        }
        if (base_->has_opaque_path()) {
          set_scheme(base_->scheme);
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment.emplace();
          // The '#' is not stepped back, so it is consumed here and the fragment starts right
          // after it.
          state = State::fragment;
        } else if (base_->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        // Both slashes are consumed: this one by ++p, the other by the loop's increment.
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        set_scheme(base_->scheme);
        // For a special scheme a backslash acts as '/', as it does elsewhere in the parser.
        if (c == '/' || (special_ && c == '\\')) {
          state = State::relative_slash;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          url_.path = base_->path;
          url_.query = base_->query;
          if (!start_query_or_fragment(c, state) && c != kEof) {
            url_.query.reset();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        // "//", or any mix with backslashes for special schemes, starts a new authority.
        if (special_ && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single '/' keeps the base's authority, but the path starts empty.
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          state = State::path;
          --p;
        }
        break;

      // Missing slashes are tolerated: "http:host" still reaches the authority state.
      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority: {
        // Up to the next '@' or the end of the authority, in one step.
        std::ptrdiff_t end = p;
        while (at(end) != '@' && !ends_authority(at(end))) ++end;
        // After an earlier '@', `buffer` is empty here, so it holds only the text since the last
        // '@'.
        buffer.append(span(p, end));
        p = end;
        if (at(p) == '@') {
          // The second '@' in "a@b@host" turns "b" into "%40b", which is appended to the username.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          take_userinfo(buffer);
          buffer.clear();
        } else {
          if (at_sign_seen && buffer.empty()) return fail("host-missing");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        }
        break;
      }

      case State::host: {
        // The host ends at a ':' outside brackets or at the end of the authority.
        std::ptrdiff_t end = p;
        // A ':' inside brackets, as in "[::1]", does not end the host.
        for (int e = at(end); !ends_authority(e) && !(e == ':' && !inside_brackets); e = at(++end)) {
          if (e == '[') inside_brackets = true;
          if (e == ']') inside_brackets = false;
        }
        const std::string_view text = span(p, end);
        p = end;
        const bool port_follows = at(p) == ':';
        if (port_follows ? text.empty() : special_ && text.empty()) return fail("host-missing");
        auto host = detail::parse_host_valid(text, !special_);
        if (!host) return std::unexpected(std::move(host.error()));
        url_.host = std::move(*host);
        if (port_follows) {
          state = State::port;
        } else {
          state = State::path_start;
          // Stepping back lets path_start see the delimiter, or kEof.
          --p;
        }
        break;
      }

      case State::port:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            unsigned long value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<unsigned long>(d - '0');
              // The range is checked after each digit, so the value cannot overflow; leading zeros
              // are allowed, so "0080" gives 80.
              if (value > 65535) return fail("port-out-of-range");
            }
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = port;
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          // Any other character, as in "h:8a", is an error.
          return fail("port-invalid");
        }
        break;

      case State::file:
        set_scheme("file");
        // A file URL always has a host, empty unless one is given.
        url_.host.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (!start_query_or_fragment(c, state) && c != kEof) {
            url_.query.reset();
            // A drive letter at the start of the remaining input replaces the base path instead of
            // resolving against it.
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path();
            } else {
              url_.path.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(rest(p)) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // The delimiter is stepped back so that the next state reads it.
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/" names a drive, not a host: the path state takes the buffer as is.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host.emplace();
            state = State::path_start;
          } else {
            auto host = detail::parse_host_valid(buffer, false);
            if (!host) return std::unexpected(std::move(host.error()));
            // A host of "localhost" becomes the empty host.
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special_) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!start_query_or_fragment(c, state) && c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      // The segment is percent-encoded onto `buffer`, which may already hold a drive letter from
      // file_host.
      case State::path: {
        // Take the whole segment at once; it ends at a slash (or backslash), '?', '#' or the end.
        std::ptrdiff_t end = p;
        while (end < n_) {
          const int e = at(end);
          if (e == '/' || e == '?' || e == '#' || (special_ && e == '\\')) break;
          ++end;
        }
        percent_encode_append(buffer, span(p, end), EncodeSet::path);
        // p now points at the delimiter; the loop's ++p consumes it, and a '?' or '#' switches
        // state below.
        p = end;
        c = at(p);
        const bool slash = c == '/' || (special_ && c == '\\');
        if (is_double_dot(buffer)) {
          shorten_path();
          // A trailing ".." leaves an empty last segment, so "/a/b/.." gives "/a/".
          if (!slash) url_.path.emplace_back();
        } else if (is_single_dot(buffer)) {
          // A "." followed by a slash adds nothing; at the end it adds an empty segment, so "/a/."
          // gives "/a/".
          if (!slash) url_.path.emplace_back();
        } else {
          // The first segment of a file path is normalised from "C|" to "C:".
          if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
          url_.path.push_back(std::move(buffer));
        }
        buffer.clear();
        // At '/' or kEof the state stays path, and the next iteration reads the next segment.
        start_query_or_fragment(c, state);
        break;
      }

      case State::opaque_path: {
        std::ptrdiff_t end = p;
        while (end < n_ && at(end) != '?' && at(end) != '#') ++end;
        percent_encode_append(*url_.opaque_path, span(p, end), EncodeSet::c0_control);
        // A space right before the query or fragment is encoded, so that it survives when
        // those are later removed.
        if (end < n_ && end > p && at(end - 1) == ' ') {
          url_.opaque_path->pop_back();
          url_.opaque_path->append("%20");
        }
        p = end;
        start_query_or_fragment(at(p), state);
        break;
      }

      case State::query: {
        std::ptrdiff_t end = p;
        while (end < n_ && at(end) != '#') ++end;
        // Special schemes use their own query encode set.
        percent_encode_append(*url_.query, span(p, end), special_ ? EncodeSet::special_query : EncodeSet::query);
        p = end;
        start_query_or_fragment(at(p), state);
        break;
      }

      case State::fragment:
        percent_encode_append(*url_.fragment, rest(p), EncodeSet::fragment);
        // The fragment takes the rest of the input at once, which ends the loop.
        p = n_;
        break;
    }
    if (p >= n_) break;
  }
  return std::move(url_);
}

// `storage` lives here, so the view returned by preprocess stays valid for the whole run. Any
// exception, such as a failed allocation, becomes an error result.
Result<Url> parse_impl(std::string_view input, const Url* base) {
  try {
    std::string storage;
    const std::string_view clean = preprocess(input, storage);
    return Parser(clean, base).run();
  } catch (...) {
    return fail("internal error");
  }
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Schemes without a default port, including "file", give nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> parse(std::string_view input) { return parse_impl(input, nullptr); }

Result<Url> parse(std::string_view input, const Url& base) { return parse_impl(input, &base); }

bool Url::is_special() const { return is_special_scheme(scheme); }

// An opaque path is returned as is. Otherwise each segment is preceded by '/', and an empty
// segment list gives "".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::size_t size = 0;
  // Reserves one byte for each segment's leading slash.
  for (const auto& segment : path) size += segment.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out;
  out.reserve(64);
  out += scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    // Credentials are written only inside the host branch. The password and its ':' appear only
    // when the password is non-empty.
    if (has_credentials()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back as a URL with a host.
    out += "/.";
  }
  if (opaque_path) {
    out += *opaque_path;
  } else {
    for (const auto& segment : path) {
      out.push_back('/');
      out += segment;
    }
  }
  if (query) {
    out.push_back('?');
    out += *query;
  }
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // The origin of the URL that the blob URL wraps, when that one is an http(s) URL.
    const auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
    return out;
  }
  return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

// Empty when there is no host; otherwise the host, followed by ":port" when a port is set.
std::string Url::host_getter() const {
  if (!host) return {};
  if (!port) return *host;
  std::string out = *host;
  out.push_back(':');
  out += std::to_string(*port);
  return out;
}

std::string Url::hostname() const { return host.value_or(std::string{}); }

std::string Url::port_string() const { return port ? std::to_string(*port) : std::string{}; }

std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string{}; }

// An empty fragment gives "", just as a missing one does.
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string{}; }

std::string percent_decode(std::string_view input) {
  std::string out;
  detail::percent_decode_append(out, input);
  return out;
}

}  // namespace tolvane::url
