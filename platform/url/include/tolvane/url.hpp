// WHATWG URL Standard: the basic URL parser and serializer, host parsing with
// domain-to-ASCII (UTS #46 through ICU), and the application/x-www-form-urlencoded parser.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::url {

// A parsed URL record. Components are stored as the parser serialised them:
// percent-encoded, scheme lower-cased, host in its serialised form.
struct Url {
  std::string scheme;                     // without the trailing ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;        // serialised host (IPv6 in brackets); absent is the null host
  std::optional<std::uint16_t> port;      // absent when null or equal to the scheme's default
  std::vector<std::string> path;          // path segments, when the path is not opaque
  std::optional<std::string> opaque_path; // set exactly when the path is opaque
  std::optional<std::string> query;       // absent differs from empty
  std::optional<std::string> fragment;    // absent differs from empty

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path.has_value(); }
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  std::string href() const;  // the URL serializer
  std::string href_without_fragment() const;
  std::string pathname() const;  // the URL path serializer
  std::string origin() const;    // ASCII serialisation of the origin, or "null"

  // The getters of the URL API, as the WPT data names them.
  std::string protocol() const;  // scheme + ":"
  std::string host_getter() const;  // host[:port]
  std::string hostname() const;
  std::string port_string() const;
  std::string search() const;  // "" for an absent or empty query, else "?" + query
  std::string hash() const;    // "" for an absent or empty fragment, else "#" + fragment

  friend bool operator==(const Url&, const Url&) = default;
};

struct ParseError {
  std::string message;  // the URL Standard's name of the validation error, e.g. "host-missing"
};

template <class T>
using Result = std::expected<T, ParseError>;

// The basic URL parser (no state override). Never throws: a text that does not parse is an error value.
// The input is UTF-8; bytes that are not are read as U+FFFD.
Result<Url> parse(std::string_view input);
Result<Url> parse(std::string_view input, const Url& base);

// Domain to ASCII with beStrict false, as the URL Standard defines it.
Result<std::string> domain_to_ascii(std::string_view domain);

// The host parser; the result is the serialised host.
Result<std::string> parse_host(std::string_view input, bool is_opaque);

// The scheme's default port, for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

bool is_special_scheme(std::string_view scheme);

// Percent-decoding of bytes (invalid escapes are kept as written).
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded parsing: name/value pairs, decoded, UTF-8 with U+FFFD
// for invalid sequences.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The application/x-www-form-urlencoded serializer ("name=value" joined by "&", spaces as "+");
// invalid UTF-8 in a name or value is written as U+FFFD.
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tolvane::url
