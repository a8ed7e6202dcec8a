// Byte-level helpers shared by the URL parser, the host parser and the form parser.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::url::detail {

// The percent-encode sets. Every set also holds all bytes above 0x7E, so a set only needs
// its ASCII members; a non-ASCII byte of valid UTF-8 is always encoded.
enum class EncodeSet : std::uint8_t {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `input` (valid UTF-8) to `out`, percent-encoding the bytes of `set`.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);

// Appends `input`, with every byte sequence that is not valid UTF-8 replaced by U+FFFD
// (one per maximal invalid subpart, as the UTF-8 decoder of the Encoding Standard does).
void append_valid_utf8(std::string& out, std::string_view input);
bool is_valid_utf8(std::string_view input);

// Decodes %XX escapes; anything else, including a malformed escape, is kept as written.
void percent_decode_append(std::string& out, std::string_view input);

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tolvane::url::detail
