// Behaviour that the WPT data does not show: absent versus empty components, error values
// for garbage and invalid UTF-8, the host and form helpers on their own, and shared use.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tolvane/build_settings.hpp"
#include "tolvane/url.hpp"

namespace tolvane::url {
namespace {

// Percent-encoded form of one U+FFFD as it appears in a serialised href; expand() puts it wherever
// an expected pattern has an R.
constexpr std::string_view kReplacement = "%EF%BF%BD";

// Looks only at the high bit of each byte, so any UTF-8 multi-byte sequence or stray byte makes it
// false; the garbage test requires every href it gets back to pass.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A std::nullopt member means the component is absent from the input, while an empty view means
// its delimiter was written with nothing after it.
struct QueryFragmentCase {
  std::string_view input;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

TEST(Url, TellsAnAbsentQueryAndFragmentFromEmptyOnes) {
  const QueryFragmentCase cases[] = {
      {"https://h/p", std::nullopt, std::nullopt},
      {"https://h/p?", "", std::nullopt},
      {"https://h/p#", std::nullopt, ""},
      {"https://h/p?#", "", ""},
      {"https://h/p?a#b", "a", "b"},
      {"tolvane://open?", "", std::nullopt},
      {"about:blank#", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    // The getters cannot tell the two apart, the record and its serialisation can.
    EXPECT_EQ(url->href(), c.input);
    // search() gives "" both for an absent query and for an empty one, so the expected getter
    // value has a "?" only when the query has text: "?a#b" gives "?a", while "?#" and no query at
    // all both give "".
    EXPECT_EQ(url->search(), c.query && !c.query->empty() ? "?" + std::string(*c.query) : "");
  }
}

TEST(Url, ResolvesAgainstABaseOnlyWhenGivenOne) {
  // The origin is built from APP_HOST, so the expected hrefs follow whatever host the build
  // setting holds.
  const std::string origin = "https://" + std::string(settings::APP_HOST);
  const auto base = parse(origin + "/chat/room?x#y");
  ASSERT_TRUE(base.has_value());

  // The base path's last segment "room" is dropped and ".." then leaves "/chat", so the result is
  // "/settings" with the new query, and the base's fragment is not carried over.
  const auto relative = parse("../settings?tab=1", *base);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->href(), origin + "/settings?tab=1");
  // A fragment-only reference keeps the base's path and query and replaces only the fragment, so
  // "#y" becomes "#top".
  EXPECT_EQ(parse("#top", *base)->href(), origin + "/chat/room?x#top");

  // With no base there is nothing to resolve a schemeless reference against, so parse returns the
  // error value instead of a URL.
  const auto alone = parse("../settings?tab=1");
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().message, "missing-scheme-non-relative-URL");
}

TEST(Url, LowerCasesSpecialHostsAndKeepsOthersAsWritten) {
  std::string upper(settings::APP_HOST);
  // Goes through unsigned char because std::toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Capital scheme and host plus an explicit 443: for https the host is lower-cased and the
  // default port is dropped, so port is std::nullopt, while the path keeps its case.
  const auto app = parse("HTTPS://" + upper + ":443/Chat");
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->scheme, "https");
  EXPECT_EQ(app->host, settings::APP_HOST);
  EXPECT_EQ(app->port, std::nullopt);
  EXPECT_EQ(app->pathname(), "/Chat");

  // With a non-special scheme only the scheme is lower-cased; the host keeps its capital and the
  // path is empty, because only a query follows the host.
  const auto deep_link = parse("Tolvane://Open?path=%2Fchat%2F42");
  ASSERT_TRUE(deep_link.has_value());
  EXPECT_EQ(deep_link->scheme, "tolvane");
  EXPECT_EQ(deep_link->host, "Open");
  EXPECT_EQ(deep_link->pathname(), "");
  // The raw query goes to the form parser, which percent-decodes each %2F to "/".
  const auto pairs = parse_form_urlencoded(*deep_link->query);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"path", "/chat/42"}));
}

struct ErrorCase {
  std::string_view input;
  std::string_view message;
};

TEST(Url, NamesWhyATextDoesNotParse) {
  const ErrorCase cases[] = {
      {"", "missing-scheme-non-relative-URL"},
      {"https://", "host-missing"},
      {"https://user@/", "host-missing"},
      {"https://h:65536/", "port-out-of-range"},
      {"https://h:99999999999999999999/", "port-out-of-range"},
      {"https://h:1x/", "port-invalid"},
      {"https://[::1/", "IPv6-unclosed"},
      {"https://[1::2::3]/", "IPv6-invalid"},
      {"https://1.2.3.256/", "IPv4-invalid"},
      {"https://a%20b/", "domain-invalid-code-point"},
      {"sc://a b/", "host-invalid-code-point"},
      {"https://\xC2\xAD/", "domain-to-ASCII"},  // only an ignored code point: nothing is left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    // The streamed message is built only when the assertion fails, that is when url holds a value,
    // so dereferencing it there is valid.
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error().message, c.message);
  }
}

struct Utf8Case {
  std::string_view input;
  std::string_view href;  // with R standing for one U+FFFD, percent-encoded
};

std::string expand(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == 'R') out += kReplacement;
    else out.push_back(c);
  }
  return out;
}

// Each maximal invalid subpart becomes one U+FFFD, as the Encoding Standard's decoder does.
TEST(Url, ReadsInvalidUtf8AsReplacementCharacters) {
  const Utf8Case cases[] = {
      {"https://h/a\xFF" "b", "https://h/aRb"},
      {"https://h/?\xC3", "https://h/?R"},                 // truncated at the end
      {"https://h/#\xE2\x82", "https://h/#R"},             // a valid prefix is one subpart
      {"https://h/\xF0\x80\x80", "https://h/RRR"},         // overlong form
      {"https://h/\xED\xA0\x80", "https://h/RRR"},         // a surrogate
      {"https://h/\xC3\t\xA9", "https://h/RR"},            // a tab does not join the two
      {"https://h/\xF4\x90\x80\x80", "https://h/RRRR"},    // above U+10FFFF
      {"https://\xFF@h/", "https://R@h/"},
      {"sc:\xC0\xAF", "sc:RR"},
      {"sc://\xFE/", "sc://R/"},
      {"https://h/\xC3\xA9", "https://h/%C3%A9"},           // valid UTF-8 is encoded as is
  };
  for (const auto& c : cases) {
    // PrintToString escapes the raw bytes, so invalid sequences show readably in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    const auto url = parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), expand(c.href));
  }
  // In a domain the replacement character is refused, raw or percent-encoded.
  EXPECT_FALSE(parse("https://ex\xFF" "ample/").has_value());
  // Percent-decoding of the host comes before the domain check, so %FF stands for the same invalid
  // byte as the raw form and is refused the same way.
  EXPECT_FALSE(parse("https://ex%FFample/").has_value());
}

TEST(Url, GarbageIsAnErrorValueOrAnAsciiUrlThatReparses) {
  const std::string cases[] = {
      std::string("\0\0\0", 3),
      std::string("https://h/\0x", 12),
      "\x80\x80\x80",
      "\xEF\xBB\xBFhttps://h/",
      ":::",
      "http:////////////",
      "file:///C|/../../..",
      "https://[" + std::string(10000, ':') + "]/",
      "https://" + std::string(100000, 'a') + "/",
      "https://h/" + std::string(20000, '.') + "/..",
      "sc:" + std::string(50000, '\xFF'),
      std::string(70000, '%'),
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(testing::PrintToString(input.substr(0, 40)));
    // Declared outside EXPECT_NO_THROW so that the parse result is still in scope after the macro.
    Result<Url> url;
    EXPECT_NO_THROW(url = parse(input));
    // Any error value is acceptable; only successful parses must give an ASCII href that
    // serialises the same after a second parse.
    if (!url) continue;
    EXPECT_TRUE(is_ascii(url->href()));
    const auto again = parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(Host, DomainToAsciiLowerCasesAsciiAndConvertsTheRest) {
  EXPECT_EQ(domain_to_ascii("EXAMPLE.com"), "example.com");
  EXPECT_EQ(domain_to_ascii("xn--a"), "xn--a");  // ASCII is never checked as Punycode
  EXPECT_EQ(domain_to_ascii("Fa\xC3\x9F.de"), "xn--fa-hia.de");
  EXPECT_FALSE(domain_to_ascii("xn--a.\xC3\x9F").has_value());
  EXPECT_FALSE(domain_to_ascii("a%b").has_value());
  EXPECT_FALSE(domain_to_ascii("a\xFF").has_value());
  // An empty domain has nothing to convert and gives the error value.
  EXPECT_FALSE(domain_to_ascii("").has_value());
}

TEST(Host, ParsesAddressesDomainsAndOpaqueHosts) {
  const std::pair<std::string_view, std::string_view> special[] = {
      {"0x7f.1", "127.0.0.1"},
      {"4294967295", "255.255.255.255"},
      {"[::ffff:1.2.3.4]", "[::ffff:102:304]"},
      {"[0:0:1:0:0:0:0:0]", "[0:0:1::]"},
      {"Ex%41mple.com", "example.com"},
  };
  for (const auto& [input, host] : special) EXPECT_EQ(parse_host(input, false), host) << input;
  // With true the host is opaque: its case is kept and non-ASCII bytes are only percent-encoded.
  EXPECT_EQ(parse_host("Ex", true), "Ex");
  EXPECT_EQ(parse_host("\xC3\xA9", true), "%C3%A9");
  // One more than the largest 32-bit value does not fit an IPv4 address, so it is refused instead
  // of wrapping.
  EXPECT_FALSE(parse_host("4294967296", false).has_value());
  EXPECT_FALSE(parse_host("a@b", true).has_value());
}

TEST(Form, ReadsRawInvalidUtf8AsReplacementCharacters) {
  // A raw truncated sequence and the same bytes written as %E2%82 end up alike: each two-byte
  // prefix becomes a single U+FFFD, and so does the lone byte after "a" in the first name.
  const auto pairs = parse_form_urlencoded("a\xFF=\xE2\x82&b=%E2%82");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"b", "\xEF\xBF\xBD"},
  };
  EXPECT_EQ(pairs, expected);
}

TEST(Form, SerialisedPairsParseBackUnchanged) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a b", "c+d"}, {"&=", "%20%"}, {"", ""}, {"\xC3\xA9", "~*-._"}, {"q", "x y&z=1#f"},
  };
  const std::string text = serialize_form_urlencoded(pairs);
  // A space becomes "+", so a literal "+" must be escaped as %2B; "*", "-", "." and "_" stay as
  // written while "~" is escaped, and the empty pair still gives "=".
  EXPECT_EQ(text, "a+b=c%2Bd&%26%3D=%2520%25&=&%C3%A9=%7E*-._&q=x+y%26z%3D1%23f");
  EXPECT_EQ(parse_form_urlencoded(text), pairs);
}

TEST(PercentDecode, KeepsMalformedEscapes) {
  // "%zz" has no hex digits and the trailing "%4" has only one, so both stay as text; only "%41"
  // is decoded.
  EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
  // The first "%" is kept because "%4" is not two hex digits after it, "%41" gives "A", and the
  // lone final "%" is kept.
  EXPECT_EQ(percent_decode("%%41%"), "%A%");
  // Hex digits are accepted in either case, so "%c3" and "%A9" decode to the two bytes of one
  // valid sequence.
  EXPECT_EQ(percent_decode("%c3%A9"), "\xC3\xA9");
}

// The IDNA instance is shared by every thread.
TEST(Url, ParsesInternationalHostsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed, and the counts are read only after
  // every join.
  std::vector<int> mismatches(8, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&mismatches, t] {
      for (int i = 0; i < 200; ++i) {
        const auto url = parse("https://Fa\xC3\x9F.de/\xC3\xA9");
        // A failure is counted instead of asserted inside the thread, so gtest assertions run only
        // on the main thread; 8 threads of 200 parses each must all give the same href.
        if (!url || url->href() != "https://xn--fa-hia.de/%C3%A9") ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace tolvane::url
