/*
 * Parses, prints and orders semantic versions. parse cuts build metadata off at the first '+' and
 * then the pre-release at the first '-'. The rest must split into exactly three numeric fields.
 * Identifiers are checked by shared helpers, and the first problem is reported with the whole
 * input quoted. compare walks major, minor and patch, then the pre-release list, then the build
 * list; both lists go through one list comparator with a rule for single identifiers. operator<=>
 * maps the sign of compare onto a weak ordering.
 */
#include <tolvane/semver.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tolvane::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Every message begins with the whole input in quotes, so a caller sees which text failed, not
// only which part.
std::unexpected<ParseError> error(std::string_view text, std::string_view why) {
  std::string message = "invalid version \"";
  message += text;
  message += "\": ";
  message += why;
  return std::unexpected(ParseError{std::move(message)});
}

// A numeric field or identifier: digits only, no leading zero, fits in 64 bits.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected(std::string(what) + " is empty");
  if (!all_digits(s)) return std::unexpected(std::string(what) + " is not a number");
  // A lone "0" passes; "00" or "01" is refused here, before any conversion.
  if (s.size() > 1 && s.front() == '0') return std::unexpected(std::string(what) + " has a leading zero");
  std::uint64_t value = 0;
  // Only digits reach this call, so it fails only on overflow. "18446744073709551616" is one past
  // the 64-bit maximum and is reported as too large.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size())
    return std::unexpected(std::string(what) + " is too large");
  return value;
}

// Always yields at least one part: "" gives {""} and "a." gives {"a", ""}. Empty identifiers
// therefore reach the caller as empty views for it to reject.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

int compare_identifiers(const Identifier& a, const Identifier& b) {
  // Numeric identifiers rank below alphanumeric ones.
  if (a.index() != b.index()) return a.index() == 0 ? -1 : 1;
  if (const auto* na = std::get_if<std::uint64_t>(&a)) {
    auto nb = std::get<std::uint64_t>(b);
    return *na < nb ? -1 : (*na > nb ? 1 : 0);
  }
  // Alphanumeric identifiers compare lexically in ASCII order.
  int c = std::get<std::string>(a).compare(std::get<std::string>(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Build metadata identifiers are texts and may have leading zeros: digits-only ones compare by
// value (length without leading zeros, then digits), a tie by the text itself so that "01" and
// "1" stay apart; they rank below alphanumeric ones, which compare in ASCII order.
int compare_build_identifiers(std::string_view a, std::string_view b) {
  // An empty text would count as all digits, but parse rejects empty build identifiers before they
  // are stored.
  const bool na = all_digits(a), nb = all_digits(b);
  if (na != nb) return na ? -1 : 1;
  if (na) {
    // Text made only of zeros strips to empty: "000" becomes "", so "0" and "000" tie on value and
    // fall through to the raw text comparison below.
    auto strip = [](std::string_view s) { return s.substr(std::min(s.find_first_not_of('0'), s.size())); };
    const auto sa = strip(a), sb = strip(b);
    // Example: "010" against "9" compares "10" (length 2) with "9" (length 1), so "010" ranks
    // higher, as the tests expect.
    if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    if (int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
  }
  // Reached for alphanumeric pairs and for digit texts of equal value. For "01" against "1", '0' <
  // '1' puts "01" first, so the two never compare equal.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Lexicographic over two identifier lists; an equal prefix ranks the longer list higher.
template <class T, class Compare>
int compare_lists(const std::vector<T>& a, const std::vector<T>& b, Compare compare_one) {
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_one(a[i], b[i]); c != 0) return c;
  }
  // Example: {a} against {a, b} has an equal prefix, and the shorter list gives -1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::expected<Version, ParseError> parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view build_text;
  bool has_build = false;
  // Build metadata is cut off first, so a hyphen inside it, as in "1.0.0+a-b", is not taken as the
  // start of a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  std::string_view pre_text;
  bool has_pre = false;
  // The first remaining '-' starts the pre-release, and later hyphens stay inside identifiers. For
  // example, "1.0.0-x-y-z" has the single identifier "x-y-z". A leading '-' leaves an empty core,
  // which fails the field count.
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  Version v;
  auto core = split_dots(rest);
  // "1..3" passes this count and then fails on its empty minor field.
  if (core.size() != 3) return error(text, "expected MAJOR.MINOR.PATCH");
  static constexpr std::string_view names[] = {"major version", "minor version", "patch version"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = parse_number(core[i], names[i]);
    if (!n) return error(text, n.error());
    *fields[i] = *n;
  }

  if (has_pre) {
    for (auto id : split_dots(pre_text)) {
      if (id.empty()) return error(text, "empty pre-release identifier");
      if (!std::all_of(id.begin(), id.end(), is_identifier_char))
        return error(text, "pre-release identifier \"" + std::string(id) + "\" has a character other than [0-9A-Za-z-]");
      // Identifiers made only of digits become numbers and must not have a leading zero. Any other
      // allowed character keeps the identifier as text, so "0a" is stored as a string.
      if (all_digits(id)) {
        auto n = parse_number(id, "numeric pre-release identifier \"" + std::string(id) + "\"");
        if (!n) return error(text, n.error());
        v.pre.emplace_back(*n);
      } else {
        v.pre.emplace_back(std::string(id));
      }
    }
  }
  if (has_build) {
    for (auto id : split_dots(build_text)) {
      if (id.empty()) return error(text, "empty build metadata identifier");
      if (!std::all_of(id.begin(), id.end(), is_identifier_char))
        return error(text, "build metadata identifier \"" + std::string(id) + "\" has a character other than [0-9A-Za-z-]");
      // Build identifiers are checked only for their characters and are kept as text, leading
      // zeros included, so "001" prints back unchanged.
      v.build.emplace_back(id);
    }
  }
  return v;
}

std::string to_string(const Version& v) {
  // Numbers print without leading zeros, which matches what parse accepts, so parsing and then
  // printing gives back the input.
  std::string out = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    if (const auto* n = std::get_if<std::uint64_t>(&v.pre[i])) out += std::to_string(*n);
    else out += std::get<std::string>(v.pre[i]);
  }
  for (std::size_t i = 0; i < v.build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += v.build[i];
  }
  return out;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version with pre-release identifiers ranks below the release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // When both lists are empty this gives 0, and the build metadata decides.
  if (int c = compare_lists(a.pre, b.pre, compare_identifiers); c != 0) return c;
  // Build metadata last: none ranks below any.
  return compare_lists(a.build, b.build, [](const std::string& x, const std::string& y) {
    return compare_build_identifiers(x, y);
  });
}

std::weak_ordering operator<=>(const Version& a, const Version& b) {
  int c = compare(a, b);
  return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

}  // namespace tolvane::semver
