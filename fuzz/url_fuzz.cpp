// Fuzzes the URL parser with and without a base. Every URL that parses must serialise to
// ASCII, and its href must parse again to the same URL.
//
// Input: the whole text is parsed alone and against a few fixed bases; when it holds a
// newline, the text before the first one is also tried as a base for the rest (the parser
// removes newlines from its input, so the split hides no parser behaviour).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tolvane/url.hpp"

namespace {

using tolvane::url::Url;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "url_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(const tolvane::url::Result<Url>& url) {
  if (!url) return;
  const std::string href = url->href();
  for (char c : href) {
    if (static_cast<unsigned char>(c) >= 0x80) fail("href is not ASCII", href);
  }
  const auto again = tolvane::url::parse(href);
  if (!again) fail("href does not parse again", href);
  if (again->href() != href) fail("href changes when parsed again", href);
  if (!(*again == *url)) fail("record changes when href is parsed again", href);
  // Every getter must cope with whatever the parser produced.
  (void)url->origin();
  (void)url->host_getter();
  (void)url->search();
  (void)url->hash();
}

const Url& fixed_base(std::size_t i) {
  static const Url bases[] = {
      *tolvane::url::parse("https://user:pw@h.example:8080/a/b/c?q#f"),
      *tolvane::url::parse("file:///C:/dir/file?q"),
      *tolvane::url::parse("file://host/dir/"),
      *tolvane::url::parse("sc://host/a/b"),
      *tolvane::url::parse("sc:opaque?q#f"),
  };
  return bases[i];
}
constexpr std::size_t kFixedBases = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(tolvane::url::parse(text));
  for (std::size_t i = 0; i < kFixedBases; ++i) check(tolvane::url::parse(text, fixed_base(i)));

  const std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    const auto base = tolvane::url::parse(text.substr(0, newline));
    if (base) check(tolvane::url::parse(text.substr(newline + 1), *base));
  }
  return 0;
}
