/*
 * Percent-encode sets kept as ASCII bitmaps, the percent encoder and decoder, and UTF-8 repair
 * with U+FFFD. Each set is built at compile time by adding characters to an earlier one: query on
 * C0 control, path on query, then userinfo, component and form-urlencoded in a chain. set_of maps
 * the public enum onto these sets. The UTF-8 helpers all rest on valid_sequence_at, which measures
 * either a well-formed sequence or the maximal invalid subpart, so valid_prefix_length and
 * append_valid_utf8 agree on where a bad run starts and how many bytes it covers.
 */
#include "encoding.hpp"

namespace tolvane::url::detail {
namespace {

// One bit per ASCII byte; bytes 0x7F and above are in every set.
struct AsciiSet {
  // Word 0 holds bytes 0x00-0x3F and word 1 holds 0x40-0x7F, one bit per byte.
  std::array<std::uint64_t, 2> bits{};

  constexpr AsciiSet with(std::string_view chars) const {
    AsciiSet s = *this;
    for (char c : chars) {
      const auto b = static_cast<unsigned char>(c);
      s.bits[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
    return s;
  }
  // Bytes from 0x7F up test true before the bitmap is read, which also keeps the word index at 0
  // or 1.
  constexpr bool has(unsigned char b) const {
    return b >= 0x7F || ((bits[b >> 6] >> (b & 63)) & 1) != 0;
  }
};

constexpr AsciiSet make_c0() {
  AsciiSet s;
  s.bits[0] = 0xFFFFFFFFu;  // 0x00-0x1F
  return s;
}

constexpr AsciiSet kC0 = make_c0();
constexpr AsciiSet kFragment = kC0.with(" \"<>`");
constexpr AsciiSet kQuery = kC0.with(" \"#<>");
constexpr AsciiSet kSpecialQuery = kQuery.with("'");
constexpr AsciiSet kPath = kQuery.with("?^`{}");
constexpr AsciiSet kUserinfo = kPath.with("/:;=@[\\]|");
constexpr AsciiSet kComponent = kUserinfo.with("$%&+,");
constexpr AsciiSet kForm = kComponent.with("!'()~");

// The trailing return serves only an enum value outside the listed cases.
constexpr const AsciiSet& set_of(EncodeSet set) {
  switch (set) {
    case EncodeSet::c0_control: return kC0;
    case EncodeSet::fragment: return kFragment;
    case EncodeSet::query: return kQuery;
    case EncodeSet::special_query: return kSpecialQuery;
    case EncodeSet::path: return kPath;
    case EncodeSet::userinfo: return kUserinfo;
    case EncodeSet::component: return kComponent;
    case EncodeSet::form_urlencoded: return kForm;
  }
  return kC0;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr char32_t kReplacement = 0xFFFD;

// Writes one scalar value as UTF-8; in this file it only writes U+FFFD, which takes the three-byte
// branch and comes out as EF BF BD.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there do not start one.
// On 0, `*bad` is the length of the maximal invalid subpart to replace (at least 1).
std::size_t valid_sequence_at(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  // Only the first continuation byte has the narrowed range. E0 80 stops at seen 0, so bad is 1
  // and the 80 is judged next on its own; E2 82 at the end of the input stops at seen 1, giving
  // one bad subpart of 2 bytes.
  std::size_t seen = 0;
  while (seen < need) {
    const std::size_t j = i + 1 + seen;
    if (j >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lower || b > upper) break;
    lower = 0x80;
    upper = 0xBF;
    ++seen;
  }
  if (seen == need) return need + 1;
  *bad = seen + 1;
  return 0;
}

// Length of the longest prefix of `s` that is valid UTF-8.
std::size_t valid_prefix_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = valid_sequence_at(s, i, &bad);
    if (len == 0) break;
    i += len;
  }
  return i;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) { return set_of(set).has(byte); }

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
  const AsciiSet& s = set_of(set);
  std::size_t run = 0;  // start of the pending run of bytes that need no encoding
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto b = static_cast<unsigned char>(input[i]);
    if (!s.has(b)) continue;
    // Bytes that need no escape are copied as one run before each escape and once more after the
    // loop; hex digits are upper-case, so a space becomes %20.
    out.append(input.substr(run, i - run));
    const char esc[3] = {'%', kHexUpper[b >> 4], kHexUpper[b & 0xF]};
    out.append(esc, 3);
    run = i + 1;
  }
  out.append(input.substr(run));
}

bool is_valid_utf8(std::string_view input) { return valid_prefix_length(input) == input.size(); }

// Each round copies the valid prefix, writes one U+FFFD for the invalid subpart after it and drops
// both; C0 AF gives two replacements, since C0 never starts a sequence and AF is then a lone
// continuation byte.
void append_valid_utf8(std::string& out, std::string_view input) {
  while (true) {
    const std::size_t valid = valid_prefix_length(input);
    out.append(input.substr(0, valid));
    if (valid == input.size()) return;
    std::size_t bad = 0;
    valid_sequence_at(input, valid, &bad);
    append_code_point(out, kReplacement);
    input.remove_prefix(valid + bad);
  }
}

void percent_decode_append(std::string& out, std::string_view input) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // An escape needs two hex digits after the '%': '%41' becomes 'A', while '%zz', or a '%' in
    // the last two bytes, stays literal inside the copied run.
    if (input[i] != '%' || input.size() - i < 3) continue;
    const int hi = hex_value(input[i + 1]);
    const int lo = hex_value(input[i + 2]);
    if (hi < 0 || lo < 0) continue;
    out.append(input.substr(run, i - run));
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
    run = i + 1;
  }
  out.append(input.substr(run));
}

}  // namespace tolvane::url::detail
