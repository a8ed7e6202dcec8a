/*
 * Tests the semver module through its public functions. It checks parse on accepted and refused
 * texts, round trips through to_string, and compare and operator<=> on the standard's precedence
 * chain and on edge cases including build metadata. Accepted cases check the three fields, the
 * identifier counts and the printed text. Refused cases check that the message names the problem
 * and quotes the whole input.
 */
#include <tolvane/semver.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tolvane::semver {
namespace {

TEST(SemverParse, AcceptsAndPrintsBack) {
  // Each case gives the expected three fields and the number of pre-release and build identifiers.
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::size_t pre, build;
  };
  // The last case is the largest 64-bit value, which still parses; one more than that appears
  // among the refused texts.
  const Case cases[] = {
      {"0.5.0", 0, 5, 0, 0, 0},
      {"1.2.3", 1, 2, 3, 0, 0},
      {"10.20.30", 10, 20, 30, 0, 0},
      {"1.0.0-alpha", 1, 0, 0, 1, 0},
      {"1.0.0-alpha.1", 1, 0, 0, 2, 0},
      {"1.0.0-0.3.7", 1, 0, 0, 3, 0},
      {"1.0.0-x.7.z.92", 1, 0, 0, 4, 0},
      {"1.0.0-x-y-z.--", 1, 0, 0, 2, 0},
      {"1.0.0-alpha+001", 1, 0, 0, 1, 1},
      {"1.0.0+20130313144700", 1, 0, 0, 0, 1},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, 1, 3},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, 0, 1},
      {"18446744073709551615.0.0", std::numeric_limits<std::uint64_t>::max(), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre.size(), c.pre);
    EXPECT_EQ(v->build.size(), c.build);
    // Printing must give back exactly the text that was parsed.
    EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(SemverParse, IdentifierKinds) {
  // "11" is made only of digits and becomes a number; "0a" and "x-1" contain non-digits and stay
  // strings.
  auto v = parse("1.0.0-rc.11.0a.x-1");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->pre.size(), 4u);
  EXPECT_EQ(v->pre[0], Identifier(std::string("rc")));
  EXPECT_EQ(v->pre[1], Identifier(std::uint64_t{11}));
  EXPECT_EQ(v->pre[2], Identifier(std::string("0a")));  // not numeric: a leading zero is fine
  EXPECT_EQ(v->pre[3], Identifier(std::string("x-1")));
  // Build metadata may have leading zeros.
  auto b = parse("1.0.0+001.0");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->build, (std::vector<std::string>{"001", "0"}));
}

TEST(SemverParse, RejectsWithAClearMessage) {
  struct Case {
    const char* text;
    const char* says;
  };
  // Each "says" fragment must appear in the message. For example, "1.2.3+a+b" keeps "a+b" as build
  // text and fails on the '+' character, and "-1.2.3" leaves an empty core that fails the field
  // count.
  const Case cases[] = {
      {"", "MAJOR.MINOR.PATCH"},
      {"1", "MAJOR.MINOR.PATCH"},
      {"1.2", "MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "MAJOR.MINOR.PATCH"},
      {"v1.2.3", "not a number"},
      {" 1.2.3", "not a number"},
      {"1.2.3 ", "not a number"},
      {"01.2.3", "leading zero"},
      {"1.02.3", "leading zero"},
      {"1.2.03", "leading zero"},
      {"1..3", "empty"},
      {"-1.2.3", "MAJOR.MINOR.PATCH"},
      {"1.2.3-", "empty pre-release"},
      {"1.2.3-a..b", "empty pre-release"},
      {"1.2.3-a.", "empty pre-release"},
      {"1.2.3-01", "leading zero"},
      {"1.2.3-a.00", "leading zero"},
      {"1.2.3+", "empty build"},
      {"1.2.3+a..b", "empty build"},
      {"1.2.3-a_b", "character"},
      {"1.2.3+a+b", "character"},
      {"1.2.3-é", "character"},
      {"18446744073709551616.0.0", "too large"},
      {"1.2.3-18446744073709551616", "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << to_string(*v);
    EXPECT_NE(v.error().message.find(c.says), std::string::npos) << v.error().message;
    // The message must also contain the input wrapped in quotes.
    EXPECT_NE(v.error().message.find(std::string("\"") + c.text + "\""), std::string::npos) << v.error().message;
  }
}

// Parses a text that must be valid. A failure is reported and 0.0.0 is returned, so the calling
// test keeps going.
Version v(const char* text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(Version{});
}

// The chain is in ascending order, so the expected sign for each pair follows from the positions:
// i < j gives -1, and equal positions give 0.
TEST(SemverPrecedence, ChainOfTheStandard) {
  const char* chain[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0",
  };
  const std::size_t n = std::size(chain);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare(v(chain[i]), v(chain[j])), expected);
      // operator< must agree with compare for every pair.
      EXPECT_EQ(v(chain[i]) < v(chain[j]), i < j);
    }
  }
}

TEST(SemverPrecedence, Edges) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Each case is checked in both directions, so compare must also give the negated result when the
  // operands are swapped.
  const Case cases[] = {
      {"1.0.0-2", "1.0.0-10", -1},      // numeric, not lexical
      {"1.0.0-10", "1.0.0-a", -1},      // numeric below alphanumeric
      {"1.0.0-B", "1.0.0-a", -1},       // ASCII order
      {"1.0.0-a.b", "1.0.0-a", 1},      // longer list of equal prefix ranks higher
      // Build metadata ranks after the pre-release: none below any, then like pre-release.
      {"0.5.0+2", "0.5.0", 1},
      {"0.5.0+2", "0.5.0+10", -1},     // numeric by value
      {"0.5.0+010", "0.5.0+9", 1},     // leading zeros do not count
      {"0.5.0+01", "0.5.0+1", -1},     // but keep distinct texts apart
      {"0.5.0+99", "0.5.0+a", -1},     // numeric below alphanumeric
      {"1.0.0+a", "1.0.0+b", -1},
      {"1.0.0+a.b", "1.0.0+a", 1},
      {"1.0.0-rc.1+x", "1.0.0-rc.1", 1},
      {"1.0.0-rc.1+z", "1.0.0", -1},   // the pre-release decides before the metadata
      {"0.5.1", "0.5.0+999", 1},
      {"1.0.0+x.1", "1.0.0+x.1", 0},
      {"0.5.0", "0.4.99", 1},
      {"0.5.0", "0.5.1-alpha", -1},
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare(v(c.a), v(c.b)), c.expected);
    EXPECT_EQ(compare(v(c.b), v(c.a)), -c.expected);
  }
  // The order and equality agree.
  EXPECT_TRUE(v("1.0.0+a") <=> v("1.0.0+b") < 0);
  EXPECT_FALSE(v("1.0.0+a") == v("1.0.0+b"));
  EXPECT_TRUE(v("1.0.0+a") == v("1.0.0+a"));
  EXPECT_EQ(to_string(v("1.0.0+a")), "1.0.0+a");
}

}  // namespace
}  // namespace tolvane::semver
