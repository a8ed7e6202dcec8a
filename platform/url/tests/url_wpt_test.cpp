// Conformance with the Web Platform Tests' URL data: urltestdata.json, toascii.json and
// urlencoded-parser-data.json, one parameterised test per file so that every case reports
// under its own name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uversion.h>

#include "tolvane/url.hpp"

namespace tolvane::url {
namespace {

using nlohmann::json;

// Reads the file as raw bytes; a missing file gives an empty string, which load_json turns into a
// discarded value, so each case loader returns an empty list.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Reads four hex digits starting at at as one UTF-16 code unit, for example "d83d" gives 0xD83D;
// fewer than four remaining characters or any non-hex digit gives -1, which is neither a high nor
// a low surrogate.
int hex4(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// nlohmann's parser refuses unpaired UTF-16 surrogate escapes; a string holding one stands for
// U+FFFD, as a UTF-8 encoder makes of it.
std::string replace_lone_surrogate_escapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that is the last character has no escape after it and is copied as it stands.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    if (text[i + 1] != 'u') {  // any other escape, including "\\", is copied whole
      out.append(text, i, 2);
      ++i;
      continue;
    }
    const int unit = hex4(text, i + 2);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // A high surrogate escape directly followed by a low one is a valid pair and is copied whole,
    // twelve characters, so only lone halves are replaced; hex4 having succeeded means i+6 is
    // within the text.
    if (high && text.compare(i + 6, 2, "\\u") == 0) {
      const int next = hex4(text, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text, i, 12);
        i += 11;
        continue;
      }
    }
    if (high || low) {
      out += "\\ufffd";
    } else {
      out.append(text, i, 6);
    }
    // Skips the rest of the six-character escape; the loop's ++i makes six.
    i += 5;
  }
  return out;
}

json load_json(const char* name) {
  const std::string path = std::string(TOLVANE_TESTDATA_DIR) + "/wpt/" + name;
  // With exceptions off, malformed JSON yields a discarded value instead of throwing, so a broken
  // file shows up as zero cases and fails EveryFileLoads.
  return json::parse(replace_lone_surrogate_escapes(read_file(path)), nullptr, /*allow_exceptions=*/false);
}

// Dumps s as a JSON string with non-ASCII escaped and invalid UTF-8 replaced, so failure messages
// stay readable and dump() does not throw on bad bytes.
std::string quoted(const std::string& s) {
  return json(s).dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

// A readable, unique test name: index plus the input's letters and digits.
std::string case_name(std::size_t index, const std::string& input) {
  std::string name = "n" + std::to_string(index);
  // gap starts true so the first run of letters and digits also gets an underscore: index 3 with
  // input "a b" gives "n3_a_b".
  bool gap = true;
  for (char c : input) {
    // Checked before each character, so the name stops growing near 48 characters; the index
    // prefix keeps names unique even when inputs share their start.
    if (name.size() >= 48) break;
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      if (gap) name.push_back('_');
      name.push_back(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

// Names a parameterised case after its position and input.
struct NameByInput {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& param) const {
    // Needs only the index and input members, so the same functor names the cases of all three
    // data files.
    return case_name(param.param.index, param.param.input);
  }
};

// Cases where Debian 12's ICU 72 (Unicode 15.0 IDNA data) and the data part ways, because the
// data follows the IDNA mapping table of Unicode 15.1, which ICU ships from version 74 on.
// Below that version each case must still give exactly the recorded result (so any other
// change shows up); from it on, the case must pass like every other.
struct KnownDifference {
  std::string_view file;
  std::string_view input;
  std::optional<std::string_view> icu72_host;  // none: ICU 72 refuses the domain
  std::string_view reason;
};

// First ICU major version whose IDNA data follows Unicode 15.1, as the note on KnownDifference
// says.
constexpr int kIdnaUnicode151Icu = 74;

const KnownDifference kKnownDifferences[] = {
    {"toascii.json", "look\u180Eout.net", std::nullopt,
     "U+180E MONGOLIAN VOWEL SEPARATOR: disallowed in 15.0, ignored from 15.1"},
    {"toascii.json", "look\u206Bout.net", std::nullopt,
     "U+206B ACTIVATE SYMMETRIC SWAPPING: disallowed in 15.0, ignored from 15.1"},
    {"toascii.json", "\u04C0.com", std::nullopt,
     "U+04C0 CYRILLIC LETTER PALOCHKA: disallowed in 15.0, mapped to U+04CF from 15.1"},
    {"toascii.json", "\U0002F868.com", std::nullopt,
     "U+2F868 CJK COMPATIBILITY IDEOGRAPH-2F868: disallowed in 15.0, mapped to U+36FC from 15.1"},
    {"toascii.json", "\u2183.com", std::nullopt,
     "U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED: disallowed in 15.0, mapped to U+2184 from 15.1"},
    {"toascii.json", "\u1E9E.com", "ss.com",
     "U+1E9E LATIN CAPITAL LETTER SHARP S: mapped to \"ss\" in 15.0, to U+00DF from 15.1"},
    {"toascii.json", "\u1E9E.foo.com", "ss.foo.com",
     "U+1E9E LATIN CAPITAL LETTER SHARP S: mapped to \"ss\" in 15.0, to U+00DF from 15.1"},
};

// At or above that version nothing is exempt, so every case must pass like the rest; below it, the
// entry matching both file and input is returned, or null when there is none.
const KnownDifference* known_difference(std::string_view file, const std::string& input) {
  if (U_ICU_VERSION_MAJOR_NUM >= kIdnaUnicode151Icu) return nullptr;
  for (const auto& k : kKnownDifferences) {
    if (k.file == file && k.input == input) return &k;
  }
  return nullptr;
}

// ---- urltestdata.json ------------------------------------------------------------------

// The URL API getters that the data states, in the order the harness checks them.
constexpr const char* kComponents[] = {"href", "protocol", "username", "password", "host", "hostname",
                                       "port", "pathname", "search", "hash", "origin", "searchParams"};

// Plain strings rather than JSON values: gtest copies every parameter several times.
struct UrlCase {
  // Position among the object entries only, since comment strings are skipped; it forms the start
  // of the test name.
  std::size_t index = 0;
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  // Holds only the getters the entry states, in kComponents order.
  std::vector<std::pair<std::string, std::string>> expected;  // component, value
};

// gtest finds this overload by argument-dependent lookup and uses it to print the parameter of a
// failing case.
void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << "input " << quoted(c.input) << ", base " << (c.base ? quoted(*c.base) : "null");
}

std::vector<UrlCase> url_cases() {
  std::vector<UrlCase> cases;
  const json data = load_json("urltestdata.json");
  if (!data.is_array()) return cases;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;  // the strings are comments
    UrlCase c;
    // Set from the size before the push, so indexes run 0, 1, 2 with no gaps where comment strings
    // were skipped.
    c.index = cases.size();
    c.input = entry.at("input").get<std::string>();
    // A null or absent base leaves base empty, meaning the input is parsed without one.
    if (entry.contains("base") && entry["base"].is_string()) c.base = entry["base"].get<std::string>();
    // An entry without "failure" must parse.
    c.failure = entry.value("failure", false);
    for (const char* component : kComponents) {
      if (entry.contains(component)) c.expected.emplace_back(component, entry[component].get<std::string>());
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// username and password are read as fields, the others through the Url getters; a name not listed
// gives a text that matches no expected value.
std::string getter(const Url& url, std::string_view component) {
  if (component == "href") return url.href();
  if (component == "protocol") return url.protocol();
  if (component == "username") return url.username;
  if (component == "password") return url.password;
  if (component == "host") return url.host_getter();
  if (component == "hostname") return url.hostname();
  if (component == "port") return url.port_string();
  if (component == "pathname") return url.pathname();
  if (component == "search") return url.search();
  if (component == "hash") return url.hash();
  if (component == "origin") return url.origin();
  // searchParams is the query, or "" when absent, parsed as form pairs and serialised again, so it
  // shows the form normalisation rather than the raw query.
  if (component == "searchParams") return serialize_form_urlencoded(parse_form_urlencoded(url.query.value_or("")));
  return "<unknown component>";
}

class UrlTestData : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTestData, ParsesAsExpected) {
  const UrlCase& c = GetParam();
  // Starts as an error so that the variable exists before the branch; both branches overwrite it.
  Result<Url> url = std::unexpected(ParseError{"not parsed"});
  if (c.base) {
    const auto base = parse(*c.base);
    // A base that fails to parse stops the case, because the expected values depend on resolving
    // against it.
    ASSERT_TRUE(base.has_value()) << "base does not parse: " << base.error().message;
    url = parse(c.input, *base);
  } else {
    url = parse(c.input);
  }

  if (c.failure) {
    // Only evaluated when the assertion fails, that is when url holds a value, so the dereference
    // is valid.
    EXPECT_FALSE(url.has_value()) << "parsed to " << quoted(url->href());
    return;
  }
  ASSERT_TRUE(url.has_value()) << "failed: " << url.error().message;
  for (const auto& [component, value] : c.expected) {
    EXPECT_EQ(getter(*url, component), value) << component;
  }
  // Serialising and parsing again is the identity.
  const auto again = parse(url->href());
  ASSERT_TRUE(again.has_value()) << "href does not parse again: " << again.error().message;
  EXPECT_EQ(again->href(), url->href());
  // Compares the whole records, not only href, so a field that the serialisation does not show
  // must also come back equal.
  EXPECT_EQ(*again, *url);
}

// ValuesIn copies the loaded vector, and the data file is read when the suite is set up.
INSTANTIATE_TEST_SUITE_P(Wpt, UrlTestData, testing::ValuesIn(url_cases()), NameByInput{});

// ---- toascii.json ----------------------------------------------------------------------

struct ToAsciiCase {
  std::size_t index = 0;
  std::string input;
  // Empty means the data expects the host to be refused.
  std::optional<std::string> output;
};

void PrintTo(const ToAsciiCase& c, std::ostream* os) {
  *os << "input " << quoted(c.input) << ", output " << (c.output ? quoted(*c.output) : "null");
}

std::vector<ToAsciiCase> to_ascii_cases() {
  std::vector<ToAsciiCase> cases;
  const json data = load_json("toascii.json");
  if (!data.is_array()) return cases;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    ToAsciiCase c;
    c.index = cases.size();
    c.input = entry.at("input").get<std::string>();
    // A null output leaves std::nullopt, the refusal case.
    if (entry.at("output").is_string()) c.output = entry["output"].get<std::string>();
    cases.push_back(std::move(c));
  }
  return cases;
}

class ToAsciiData : public testing::TestWithParam<ToAsciiCase> {};

TEST_P(ToAsciiData, HostAsExpected) {
  const ToAsciiCase& c = GetParam();
  // Each input becomes the host of an https URL with the path /x, so the domain goes through the
  // full host parser, not domain_to_ascii alone.
  const auto url = parse("https://" + c.input + "/x");
  if (const auto* known = known_difference("toascii.json", c.input)) {
    // Puts the reason in the test's recorded properties, so an exempted case is visible in the
    // report.
    RecordProperty("known_difference", std::string(known->reason));
    if (!known->icu72_host) {
      EXPECT_FALSE(url.has_value()) << known->reason;
    } else {
      ASSERT_TRUE(url.has_value()) << known->reason;
      EXPECT_EQ(url->hostname(), *known->icu72_host) << known->reason;
    }
    return;
  }
  if (!c.output) {
    EXPECT_FALSE(url.has_value()) << "parsed to host " << quoted(url->hostname());
    return;
  }
  ASSERT_TRUE(url.has_value()) << "failed: " << url.error().message;
  // With no port, host and hostname must both be exactly the expected ASCII domain.
  EXPECT_EQ(url->host_getter(), *c.output);
  EXPECT_EQ(url->hostname(), *c.output);
  // The path must stay /x, which shows the host ended at the right character.
  EXPECT_EQ(url->pathname(), "/x");
}

INSTANTIATE_TEST_SUITE_P(Wpt, ToAsciiData, testing::ValuesIn(to_ascii_cases()), NameByInput{});

// ---- urlencoded-parser-data.json -------------------------------------------------------

struct FormCase {
  std::size_t index = 0;
  std::string input;
  std::vector<std::pair<std::string, std::string>> output;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << "input " << quoted(c.input); }

std::vector<FormCase> form_cases() {
  std::vector<FormCase> cases;
  const json data = load_json("urlencoded-parser-data.json");
  if (!data.is_array()) return cases;
  for (const auto& entry : data) {
    FormCase c;
    c.index = cases.size();
    c.input = entry.at("input").get<std::string>();
    // Each output item is a two-element array of name and value, kept in order.
    for (const auto& pair : entry.at("output")) {
      c.output.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

class FormTestData : public testing::TestWithParam<FormCase> {};

TEST_P(FormTestData, PairsAsExpected) {
  const FormCase& c = GetParam();
  // Pairs are compared in order, including duplicates and empty names.
  EXPECT_EQ(parse_form_urlencoded(c.input), c.output);
}

INSTANTIATE_TEST_SUITE_P(Wpt, FormTestData, testing::ValuesIn(form_cases()), NameByInput{});

// A data file that went missing or stopped parsing must not pass as zero cases.
TEST(WptData, EveryFileLoads) {
  // Lower bounds rather than exact counts, so a file that fails to load or parse is caught while
  // growth of the data needs no change here.
  EXPECT_GE(url_cases().size(), 800u);
  EXPECT_GE(to_ascii_cases().size(), 80u);
  EXPECT_GE(form_cases().size(), 30u);
}

// An entry of the known differences that matches no case would hide nothing and mislead.
TEST(WptData, EveryKnownDifferenceNamesACase) {
  const auto cases = to_ascii_cases();
  for (const auto& known : kKnownDifferences) {
    // Only toascii.json is searched below, so an entry for any other file stops the test.
    ASSERT_EQ(known.file, "toascii.json");
    const bool found =
        std::any_of(cases.begin(), cases.end(), [&](const ToAsciiCase& c) { return c.input == known.input; });
    EXPECT_TRUE(found) << known.reason;
  }
}

TEST(WptData, LoneSurrogateEscapesBecomeReplacementCharacters) {
  // The raw string holds a lone high surrogate inside text, a lone low one, an escaped backslash
  // followed by "ud800" that is not an escape and must stay as text, and a valid pair that must
  // survive as its four UTF-8 bytes.
  const json parsed = json::parse(replace_lone_surrogate_escapes(R"(["a\ud800b", "\udc00", "\\ud800", "\ud83d\ude00"])"),
                                  nullptr, false);
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed[0], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(parsed[1], "\xEF\xBF\xBD");
  EXPECT_EQ(parsed[2], "\\ud800");
  EXPECT_EQ(parsed[3], "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace tolvane::url
