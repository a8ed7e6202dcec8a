// Host parsing: IPv6 and IPv4 addresses, opaque hosts, and domains through domain to ASCII.

// Only ICU's C API: the fuzz build links this library against libc++ while ICU's C++ API
// is built against libstdc++.
#define U_SHOW_CPLUSPLUS_API 0

#include "host.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unicode/uidna.h>

#include "encoding.hpp"

namespace tolvane::url {
namespace {

using detail::ascii_lower;
using detail::hex_value;
using detail::is_ascii_digit;

std::unexpected<ParseError> fail(const char* what) { return std::unexpected(ParseError{what}); }

bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The domain check adds C0 controls, '%' and 0x7F to the host list; an opaque host refuses only
// the shorter list, so it may hold '%'.
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// ---- IPv6 ------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets into eight 16-bit pieces; '::' records in compress the index
// where the pieces after it start, and the close moves those to the end. Example '1::2': 1 goes to
// piece 0, the second ':' sets piece and compress to 2, 2 lands in piece 2, and one swap moves it
// to piece 7.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits make a piece; a fifth digit leaves p on a character that fails
    // below.
    while (length < 4 && p < n && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (p >= n || !is_ascii_digit(in[p])) return std::nullopt;
        while (p < n && is_ascii_digit(in[p])) {
          const auto number = static_cast<unsigned>(in[p] - '0');
          if (!v4_piece) v4_piece = number;
          else if (*v4_piece == 0) return std::nullopt;
          else v4_piece = *v4_piece * 10 + number;
          if (*v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A ':' ends a piece and must be followed by more text, so a single trailing colon fails.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Without '::' exactly eight pieces are required; with it, the piece - compress pieces read
  // after it are swapped to the end, and the zeros already there take their places.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Compresses the first longest run of two or more zero pieces.
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<std::size_t> compress;
  // best starts at 1, so a lone zero piece is never compressed, and the strict > keeps the first
  // of equal runs: [0,0,1,0,0,1,1,1] prints as [::1:0:0:1:1:1].
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // At index 0 both colons are written; elsewhere the previous piece already ended with ':',
      // and a run reaching the end prints, for example, [1::].
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- IPv4 ------------------------------------------------------------------------------

// Values above this are out of range for every part; saturating keeps long inputs cheap.
constexpr std::uint64_t kIpv4Saturation = std::uint64_t{1} << 33;

// '0x' or '0X' means hex; any other leading '0' on two or more characters means octal, and
// otherwise the part is decimal. '0x' alone is 0, '08' fails, and an empty part fails.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kIpv4Saturation) value = kIpv4Saturation;
  }
  return value;
}

// Sends the host to the IPv4 parser when its last label, after one trailing dot is dropped, is all
// digits or a valid IPv4 number: 'a.0x1f' and '1.09' qualify ('09' then fails as octal),
// 'example.com' does not.
bool ends_in_a_number(std::string_view in) {
  if (!in.empty() && in.back() == '.') {
    if (in.size() == 1) return false;
    in.remove_suffix(1);
  }
  const std::size_t dot = in.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);  // a trailing dot is allowed once
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = in.find('.', start);
    const std::string_view part = in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails before it is parsed, and an empty part, as in '1..2', fails as a number.
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // Every part but the last is one byte, and the last fills the remaining 5 - count bytes. Example
  // '1.2.3': the last must be below 2^16, and (1 << 24) + (2 << 16) + 3 serialises as 1.2.0.3.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---- Domains ---------------------------------------------------------------------------

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One UTS #46 instance for the process: it is immutable once opened and safe to share.
const UIDNA* uts46() {
  // A function-local static, so it is opened once even under concurrent first calls; if opening
  // fails the pointer stays null, and every non-ASCII domain then fails conversion.
  static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status) && idna != nullptr) {
      uidna_close(idna);
      idna = nullptr;
    }
    return std::unique_ptr<UIDNA, IdnaCloser>(idna);
  }();
  return instance.get();
}

// Errors that do not count without beStrict: hyphen placement (CheckHyphens false) and
// DNS lengths (VerifyDnsLength false).
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  // The first attempt allows 64 spare bytes; on overflow ICU reports the needed length and the
  // second attempt uses exactly that, while a second overflow gives none.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || length < 0) return std::nullopt;
    // Any error other than those about hyphens and lengths fails the domain, even when ICU
    // produced output.
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// `domain` is valid UTF-8.
Result<std::string> domain_to_ascii_valid(std::string_view domain) {
  std::string result;
  if (is_ascii(domain)) {
    // Web compatibility: an ASCII domain is only lower-cased, whatever ToASCII would say of it.
    result.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) result[i] = ascii_lower(domain[i]);
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return fail("domain-to-ASCII");
    result = std::move(*converted);
  }
  // Both branches share the final checks, so an ASCII domain such as 'a b' still fails on its
  // space.
  if (result.empty()) return fail("domain-to-ASCII");
  for (char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return fail("domain-invalid-code-point");
  }
  return result;
}

// After forbidden host bytes are refused, only C0 controls, 0x7F and non-ASCII bytes are encoded,
// so 'a%20b' stays as written and 'é' becomes %C3%A9.
Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return fail("host-invalid-code-point");
  }
  std::string out;
  detail::percent_encode_append(out, input, detail::EncodeSet::c0_control);
  return out;
}

// Copies `input` when it is not valid UTF-8, replacing the bad sequences.
struct Utf8View {
  std::string storage;
  std::string_view view;
  Utf8View(const Utf8View&) = delete;  // `view` may point into `storage`
  Utf8View& operator=(const Utf8View&) = delete;
  // With the copy operations deleted there are no implicit moves either, so the object is used
  // where it is built, and view lasts while it does and, when nothing was copied, while the
  // caller's input does.
  explicit Utf8View(std::string_view input) {
    if (detail::is_valid_utf8(input)) {
      view = input;
    } else {
      detail::append_valid_utf8(storage, input);
      view = storage;
    }
  }
};

}  // namespace

namespace detail {

// Tries host kinds in order: '[' means IPv6 even for an opaque host, then the opaque host, then a
// domain that can still turn into IPv4. Example: '0x7F.1' is lower-cased, its last label is a
// number, and it comes out as 127.0.0.1.
Result<std::string> parse_host_valid(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone '[' fails here; the brackets are stripped before parsing and written back by
    // serialize_ipv6.
    if (input.size() < 2 || input.back() != ']') return fail("IPv6-unclosed");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("IPv6-invalid");
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return fail("host-missing");

  Result<std::string> ascii;
  // Decoding can produce invalid UTF-8, as from '%FF', so the decoded text is repaired before
  // conversion; without a '%' the input is already valid.
  if (input.find('%') == std::string_view::npos) {
    ascii = domain_to_ascii_valid(input);
  } else {
    std::string decoded;
    detail::percent_decode_append(decoded, input);
    const Utf8View domain(decoded);
    ascii = domain_to_ascii_valid(domain.view);
  }
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return fail("IPv4-invalid");
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace detail

// Both entry points repair invalid UTF-8 before parsing, and they turn any exception, such as a
// failed allocation, into an 'internal error' value.
Result<std::string> domain_to_ascii(std::string_view domain) {
  try {
    const Utf8View valid(domain);
    return domain_to_ascii_valid(valid.view);
  } catch (...) {
    return fail("internal error");
  }
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  try {
    const Utf8View valid(input);
    return detail::parse_host_valid(valid.view, is_opaque);
  } catch (...) {
    return fail("internal error");
  }
}

}  // namespace tolvane::url
