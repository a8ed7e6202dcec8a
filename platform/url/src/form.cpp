// application/x-www-form-urlencoded parsing and serialising.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding.hpp"
#include "tolvane/url.hpp"

namespace tolvane::url {
namespace {

// "+" is a space, then percent-decoding, then UTF-8 decoding with U+FFFD for bad bytes.
std::string decode_form_component(std::string_view input, std::string& scratch) {
  // '+' becomes a space before percent-decoding, so an encoded '%2B' still decodes to a literal
  // '+'.
  scratch.assign(input);
  for (char& c : scratch) {
    if (c == '+') c = ' ';
  }
  std::string decoded;
  detail::percent_decode_append(decoded, scratch);
  // Valid output is returned as it is; only invalid UTF-8 pays for a second copy with U+FFFD.
  if (detail::is_valid_utf8(decoded)) return decoded;
  std::string valid;
  detail::append_valid_utf8(valid, decoded);
  return valid;
}

// Writes a space as '+', bytes of the form-urlencoded set as upper-case %XX ('+' itself becomes
// %2B), and letters, digits, '*', '-', '.' and '_' unchanged; scratch holds the repaired copy when
// the input is not valid UTF-8.
void encode_form_component(std::string& out, std::string_view input, std::string& scratch) {
  std::string_view valid = input;
  if (!detail::is_valid_utf8(input)) {
    scratch.clear();
    detail::append_valid_utf8(scratch, input);
    valid = scratch;
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : valid) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out.push_back('+');
    } else if (detail::in_encode_set(b, detail::EncodeSet::form_urlencoded)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  try {
    std::string scratch;
    std::size_t start = 0;
    // Splits on '&'; the <= test lets the text after the last '&' be read, and empty pieces are
    // skipped, so '', 'a&&b' and 'a&' give zero, two and one pair.
    while (start <= input.size()) {
      std::size_t end = input.find('&', start);
      if (end == std::string_view::npos) end = input.size();
      const std::string_view piece = input.substr(start, end - start);
      if (!piece.empty()) {
        // Only the first '=' splits: 'a=b=c' gives name 'a' and value 'b=c', and 'a' alone gives
        // an empty value.
        const std::size_t eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        pairs.emplace_back(decode_form_component(name, scratch), decode_form_component(value, scratch));
      }
      start = end + 1;
    }
  } catch (...) {
    pairs.clear();  // out of memory: no pairs rather than an exception across the module
  }
  return pairs;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  try {
    std::string scratch;
    bool first = true;
    for (const auto& [name, value] : pairs) {
      // Every pair is written with '=', even when the value is empty, so ('a', '') gives 'a='.
      if (!first) out.push_back('&');
      first = false;
      encode_form_component(out, name, scratch);
      out.push_back('=');
      encode_form_component(out, value, scratch);
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

}  // namespace tolvane::url
